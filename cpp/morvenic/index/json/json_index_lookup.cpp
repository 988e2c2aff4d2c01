/*
 * Turns one comparison on a JSON path into promises of row ids, each covering one posting segment
 * whose key range could match. Control runs from json_value_lookups, which splits the query value
 * into elements, through lookup_one, which sorts operands into numbers and texts, to the searches
 * that pick groups by dtype. Numbers become one closed integer range for the int64, uint64 and
 * boolean groups, while the float64 groups get the operator on doubles. Every route ends in
 * search_groups, which appends to the same output vector, so a comparison spanning several dtypes
 * is answered by the union of the lists.
 */
#include "morvenic/index/json/json_index_lookup.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/continuation_target.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

using op_t = query_core::relational_operator;

// Copies the raw bytes of the array into a string. A non-contiguous array is evaluated first,
// because its bytes would otherwise not lie next to each other in the order of its elements.
std::string bytes_of(const nd::array& a)
{
    const nd::array flat = a.is_contiguous() ? a : nd::eval(a);
    const auto d = flat.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Reads the first key of a segment bound. A string bound may be a scalar or an array of strings,
// so an array is reduced to its element 0 before its bytes are taken; otherwise the bytes of all
// elements would run together.
template <typename T>
T key_at_zero(const nd::array& a)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return bytes_of(a.ndim() == 0 ? a : nd::array(a[0]));
    } else {
        return a.template value<T>(0);
    }
}

// Whether keys in [start, end] can satisfy `op` against `values`.
template <typename T>
bool may_hold(const T& start, const T& end, op_t op, const icm::vector<T>& values)
{
    // Needs at least one value, and a second one for between. With start 10 and end 20, equal 20
    // passes, less 10 fails because no key lies below 10, and between 21 and 30 fails because end
    // is below the lower bound.
    const T& v = values[0];
    switch (op) {
    case op_t::equal: return !(v < start) && !(end < v);
    case op_t::less: return start < v;
    case op_t::less_or_equal: return !(v < start);
    case op_t::greater: return v < end;
    case op_t::greater_or_equal: return !(end < v);
    case op_t::between: return !(end < v) && !(values[1] < start);
    default: return false;
    }
}

// The searches of every segment of the groups that can hold a key
// satisfying `op` against `values` (one value, two for between).
template <typename T>
void search_groups(const std::vector<json_group>& groups, icm::vector<T> values, op_t op,
                   const json_segment_loader& load, std::vector<async::promise<json_row_ids>>& out)
{
    for (const auto& group : groups) {
        if (group.held) {
            for (const auto& segment : *group.held) {
                // The bounds are checked before the search, so a segment that cannot match adds no
                // entry to the output.
                if (!may_hold<T>(key_at_zero<T>(segment.start_token), key_at_zero<T>(segment.end_token), op, values)) {
                    continue;
                }
                part_search_state<T> state;
                state.block_rows = group.rows;
                state.values = values;
                state.op = op;
                // The tokens are already in memory, so the search runs here and its result is
                // wrapped in a fulfilled promise. Callers can then treat held and stored segments
                // alike.
                out.push_back(async::make_fulfilled_promise(
                    lookup_in_part<T>(std::tuple(segment.tokens, segment.doc_ids), state)));
            }
        }
        if (!group.data || group.data->invertedIndexData.empty()) {
            continue;
        }
        for (const auto& segment : group.data->invertedIndexData) {
            // A segment needs both its token file and its doc id file to be searched; without
            // either one it is passed over.
            if (!segment.invertedTokenFile || !segment.invertedDocidsFile) {
                continue;
            }
            if (!may_hold<T>(key_at_zero<T>(segment.startToken), key_at_zero<T>(segment.endToken), op, values)) {
                continue;
            }
            // The continuation runs after this loop has moved on, possibly on another thread. The
            // shared pointer it captures keeps this segment's search state alive until then, and
            // each segment gets a state of its own.
            auto state = std::make_shared<part_search_state<T>>();
            state->block_rows = group.rows;
            state->values = values;
            state->op = op;
            out.push_back(load(segment).then(
                [state](std::tuple<nd::array, nd::array> loaded) { return lookup_in_part<T>(loaded, *state); },
                async::continuation_target::any_thread()));
        }
    }
}

// A query element as a number: exactly when it is an integer.
struct number {
    // Selects the field that counts: i when true, d when false. The other one stays zero.
    bool integer = false;
    __int128 i = 0;
    double d = 0.0;
};

// Unsigned and signed integers are read at their own 64-bit width and then widened, so both the
// top of uint64 and the bottom of int64 fit in i without wrapping. Booleans and strings give no
// number here; operand_of deals with them before calling.
std::optional<number> number_of(const nd::array& e)
{
    switch (e.dtype()) {
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: return number{true, static_cast<__int128>(e.value<std::uint64_t>(0)), 0.0};
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: return number{true, static_cast<__int128>(e.value<std::int64_t>(0)), 0.0};
    case nd::dtype::float16:
    case nd::dtype::bfloat16:
    case nd::dtype::float32:
    case nd::dtype::float64: return number{false, 0, e.value<double>(0)};
    default: return std::nullopt;
    }
}

double as_double(const number& n)
{
    return n.integer ? static_cast<double>(n.i) : n.d;
}

// Far outside every 64-bit key range, and still exact in a double.
constexpr double beyond = 0x1p100;
// The integer twin of beyond, so a clamped double and its integer form are the same value.
const __int128 beyond_int = static_cast<__int128>(1) << 100;

// floor and ceil of a non-NaN number, clamped to +-2^100.
__int128 floor_of(const number& n)
{
    if (n.integer) {
        return n.i;
    }
    // Clamping comes before the cast, since converting a double outside the range of __int128 is
    // undefined; this also covers the infinities. A NaN would fail both tests and reach the cast,
    // so callers rule it out first.
    if (n.d >= beyond) {
        return beyond_int;
    }
    if (n.d <= -beyond) {
        return -beyond_int;
    }
    return static_cast<__int128>(std::floor(n.d));
}

__int128 ceil_of(const number& n)
{
    if (n.integer) {
        return n.i;
    }
    if (n.d >= beyond) {
        return beyond_int;
    }
    if (n.d <= -beyond) {
        return -beyond_int;
    }
    return static_cast<__int128>(std::ceil(n.d));
}

bool is_nan(const number& n)
{
    return !n.integer && std::isnan(n.d);
}

// The open ends of a range lie further out than the 2^100 clamp, so stepping a clamped bound by
// one still stays inside them. Greater than +infinity gives 2^100 + 1 to 2^110, which no 64-bit
// key meets.
constexpr __int128 lowest_key = -(static_cast<__int128>(1) << 110);
constexpr __int128 highest_key = static_cast<__int128>(1) << 110;

// The integer keys satisfying `op` against the numbers, as one closed
// range; none when no integer does. A NaN orders after every number.
std::optional<std::pair<__int128, __int128>> integer_range(op_t op, const std::vector<number>& v)
{
    const auto& x = v[0];
    // With a NaN as first operand, every integer is below it, so less and less_or_equal take all
    // keys. Equal, the greater operators and a between starting at NaN take none.
    if (is_nan(x)) {
        if (op == op_t::less || op == op_t::less_or_equal) {
            return std::pair{lowest_key, highest_key};
        }
        return std::nullopt;
    }
    switch (op) {
    case op_t::equal:
        // A fraction has no equal integer: 1.5 has floor 1 and ceil 2. The magnitude test is
        // needed as well, because clamping gives huge values and infinities the same floor and
        // ceil.
        if (floor_of(x) != ceil_of(x) || (!x.integer && std::fabs(x.d) >= beyond)) {
            return std::nullopt;
        }
        return std::pair{floor_of(x), floor_of(x)};
    // Rounding depends on the side of the bound. For 1.5, less gives up to 2 - 1 = 1 and greater
    // gives from 1 + 1 = 2; for the integer 2, less gives up to 1 and greater gives from 3.
    case op_t::less: return std::pair{lowest_key, ceil_of(x) - 1};
    case op_t::less_or_equal: return std::pair{lowest_key, floor_of(x)};
    case op_t::greater: return std::pair{floor_of(x) + 1, highest_key};
    case op_t::greater_or_equal: return std::pair{ceil_of(x), highest_key};
    case op_t::between: return std::pair{ceil_of(x), is_nan(v[1]) ? highest_key : floor_of(v[1])};
    default: return std::nullopt;
    }
}

template <typename K>
void search_integer_groups(const std::vector<json_group>& groups, std::pair<__int128, __int128> range,
                           const json_segment_loader& load, std::vector<async::promise<json_row_ids>>& out)
{
    // Cuts the range to what K can hold before the casts, which keeps a bound from wrapping. For
    // at least -3 on uint64 keys, lo becomes 0 and hi the largest uint64. For at most -3, hi stays
    // -3, below lo, and nothing is searched.
    const auto lo = std::max<__int128>(range.first, std::numeric_limits<K>::min());
    const auto hi = std::min<__int128>(range.second, std::numeric_limits<K>::max());
    if (lo > hi) {
        return;
    }
    icm::vector<K> bounds;
    bounds.push_back(static_cast<K>(lo));
    bounds.push_back(static_cast<K>(hi));
    // The original operator is already folded into the bounds, so an inclusive between serves
    // every case.
    search_groups<K>(groups, std::move(bounds), op_t::between, load, out);
}

// The float keys satisfying `op` against the numbers (NaN after them all).
void search_float_groups(const std::vector<json_group>& groups, op_t op, const std::vector<number>& v,
                         const json_segment_loader& load, std::vector<async::promise<json_row_ids>>& out)
{
    constexpr double low = -std::numeric_limits<double>::infinity();
    constexpr double high = std::numeric_limits<double>::infinity();
    icm::vector<double> values;
    // A NaN cannot be passed on as a bound, since comparisons with it are false. Less and
    // less_or_equal become a between over both infinities, and other operators find nothing.
    if (is_nan(v[0])) {
        if (op != op_t::less && op != op_t::less_or_equal) {
            return;
        }
        op = op_t::between;
        values.push_back(low);
        values.push_back(high);
    } else {
        values.push_back(as_double(v[0]));
        if (op == op_t::between) {
            // A NaN upper bound lies after every number, so infinity takes its place.
            values.push_back(is_nan(v[1]) ? high : as_double(v[1]));
        }
    }
    search_groups<double>(groups, std::move(values), op, load, out);
}

// Returns null when the path has no keys of this dtype. The pointer refers into the map and is
// valid only as long as the map's entry is.
const std::vector<json_group>* groups_of(const json_groups& groups, nd::dtype d)
{
    const auto it = groups.find(d);
    return it == groups.end() ? nullptr : &it->second;
}

using lookups = std::vector<async::promise<json_row_ids>>;

// A value at the path compares as the query language compares JSON values:
// a bool is the number 0 or 1, numbers by their exact value, texts
// byte-wise, and every text orders before every number.
void search_numbers(const json_groups& groups, op_t op, const std::vector<number>& v, const json_segment_loader& load,
                    lookups& out)
{
    // The absence of an integer range rules out only the integer and boolean groups. Equal 1.5
    // still goes on to the float64 groups below.
    if (const auto range = integer_range(op, v)) {
        if (const auto* g = groups_of(groups, nd::dtype::int64)) {
            search_integer_groups<std::int64_t>(*g, *range, load, out);
        }
        if (const auto* g = groups_of(groups, nd::dtype::uint64)) {
            search_integer_groups<std::uint64_t>(*g, *range, load, out);
        }
        if (const auto* g = groups_of(groups, nd::dtype::boolean)) {
            // Boolean keys are searched as 0 and 1: greater than 0 is cut to the range 1 to 1,
            // which finds true only.
            search_integer_groups<bool>(*g, *range, load, out);
        }
    }
    if (const auto* g = groups_of(groups, nd::dtype::float64)) {
        search_float_groups(*g, op, v, load, out);
    }
}

void search_all_numbers(const json_groups& groups, const json_segment_loader& load, lookups& out)
{
    // At least -infinity covers every integer key after clamping and serves as the lowest float
    // bound too.
    const number lowest{false, 0, -std::numeric_limits<double>::infinity()};
    search_numbers(groups, op_t::greater_or_equal, {lowest}, load, out);
}

void search_strings(const json_groups& groups, op_t op, icm::vector<std::string> v, const json_segment_loader& load,
                    lookups& out)
{
    if (const auto* g = groups_of(groups, nd::dtype::str)) {
        search_groups<std::string>(*g, std::move(v), op, load, out);
    }
}

void search_all_strings(const json_groups& groups, const json_segment_loader& load, lookups& out)
{
    icm::vector<std::string> empty;
    // A default-constructed string is the lower bound because no text sorts below it.
    empty.push_back(std::string());
    search_strings(groups, op_t::greater_or_equal, std::move(empty), load, out);
}

// An operand as a number (a bool is 0 or 1) or as a text; neither for any
// other dtype.
struct operand {
    std::optional<number> n;
    std::optional<std::string> text;
};

operand operand_of(const nd::array& e)
{
    if (e.dtype() == nd::dtype::str) {
        return {std::nullopt, bytes_of(e)};
    }
    // Handled before number_of, which knows no boolean dtype and would leave the operand empty.
    if (e.dtype() == nd::dtype::boolean) {
        return {number{true, e.value<bool>(0) ? 1 : 0, 0.0}, std::nullopt};
    }
    return {number_of(e), std::nullopt};
}

// The lookups of one comparison: `operands` holds one element, two for
// between.
void lookup_one(const json_groups& groups, op_t op, const std::vector<nd::array>& operands,
                const json_segment_loader& load, lookups& out)
{
    std::vector<operand> o;
    for (const auto& e : operands) {
        o.push_back(operand_of(e));
        // One operand that is neither a number nor a text ends the comparison before any lookup is
        // added.
        if (!o.back().n && !o.back().text) {
            return;
        }
    }
    // A number as lower bound with a text as upper bound matches no branch: all texts come before
    // all numbers, so that interval is empty.
    if (op == op_t::between) {
        const auto& lo = o[0];
        const auto& hi = o[1];
        if (lo.n && hi.n) {
            search_numbers(groups, op, {*lo.n, *hi.n}, load, out);
        } else if (lo.text && hi.text) {
            icm::vector<std::string> bounds;
            bounds.push_back(*lo.text);
            bounds.push_back(*hi.text);
            search_strings(groups, op, std::move(bounds), load, out);
        } else if (lo.text && hi.n) {
            // From a text up to a number: the texts from it on and the
            // numbers up to the bound.
            icm::vector<std::string> from;
            from.push_back(*lo.text);
            search_strings(groups, op_t::greater_or_equal, std::move(from), load, out);
            search_numbers(groups, op_t::less_or_equal, {*hi.n}, load, out);
        }
        return;
    }
    if (const auto& x = o[0]; x.n) {
        search_numbers(groups, op, {*x.n}, load, out);
        // Every text orders before every number.
        if (op == op_t::less || op == op_t::less_or_equal) {
            search_all_strings(groups, load, out);
        }
    } else {
        icm::vector<std::string> value;
        value.push_back(*x.text);
        search_strings(groups, op, std::move(value), load, out);
        // The mirror case: every number lies above any text, so a > "x" also takes all numbers.
        if (op == op_t::greater || op == op_t::greater_or_equal) {
            search_all_numbers(groups, load, out);
        }
    }
}

// Splits the query value into scalars. A scalar is its own single element, and an empty array
// gives an empty list, which the caller answers with no lookups.
std::vector<nd::array> elements_of(const nd::array& value)
{
    std::vector<nd::array> out;
    if (value.ndim() == 0) {
        out.push_back(value);
        return out;
    }
    const auto n = value.size();
    out.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        out.push_back(nd::eval(value[j]));
    }
    return out;
}

} // namespace

// An empty result means that no row matches. Null checks run over all elements before the first
// lookup is made, so a null anywhere yields an empty list and never a partial one.
std::vector<async::promise<json_row_ids>> json_value_lookups(const json_groups& groups, op_t op, const nd::array& value,
                                                             const json_segment_loader& load)
{
    std::vector<async::promise<json_row_ids>> out;
    if (value.is_null() || value.is_null_value()) {
        return out;
    }
    const auto elements = elements_of(value);
    if (elements.empty()) {
        return out;
    }
    for (const auto& e : elements) {
        // A null bound compares with nothing.
        if (e.is_null() || e.is_null_value()) {
            return out;
        }
    }
    switch (op) {
    case op_t::equal:
        // One lookup per element; the value selects their union.
        for (const auto& e : elements) {
            // Repeated elements are not merged: the value [3, 3] adds the same lookups twice, so
            // whoever combines the results must accept repeated row ids.
            lookup_one(groups, op, {e}, load, out);
        }
        break;
    case op_t::between:
        // Between needs exactly two elements and the ordering operators exactly one; with another
        // count the list stays empty.
        if (elements.size() == 2) {
            lookup_one(groups, op, elements, load, out);
        }
        break;
    case op_t::less:
    case op_t::less_or_equal:
    case op_t::greater:
    case op_t::greater_or_equal:
        if (elements.size() == 1) {
            lookup_one(groups, op, elements, load, out);
        }
        break;
    default: break;
    }
    return out;
}

} // namespace morvenic::impl
