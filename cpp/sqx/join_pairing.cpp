/*
 * Works out which rows of two join columns belong together and returns them as two parallel row
 * mappings. pair_join_rows requests both columns in full, and once both have arrived keys_of turns
 * each into one typed vector of keys. pair_keys brings the two vectors to a common type or refuses
 * the pair, and merge_pairing sorts row numbers by key and walks both orders at once. In the kinds
 * that keep unmatched rows, such a row is paired with the other side's row count, an index one
 * past its last row.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "nd/array.hpp"
#include "sqx/exception.hpp"
#include "sqx/joins.hpp"

namespace sqx::impl {
namespace {

using rows_list = icm::vector<long>;

// The keys of one side in row order. Integers keep 64 bits; every other
// number is read as a double.
using key_column = std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<std::string>>;

bool is_integer(nd::dtype d)
{
    switch (d) {
    case nd::dtype::boolean:
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64:
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: return true;
    default: return false;
    }
}

// The stored elements of type S widened to T, read straight from the array's
// bytes when they are contiguous; otherwise element by element.
template <typename T, typename S>
std::vector<T> widened(const nd::array& values, std::uint64_t n)
{
    std::vector<T> out(n);
    if (values.is_contiguous()) {
        const auto stored = values.typed_data<S>();
        // The copy runs from the start of out with no bounds check, so it is made only when the
        // stored element count is exactly n. Any other count takes the loop below.
        if (stored.size() == n) {
            std::copy(stored.begin(), stored.end(), out.begin());
            return out;
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = values.value<T>(i);
    }
    return out;
}

// One switch on the dtype per key column, none per key.
template <typename T>
std::vector<T> numbers_of(const nd::array& values, std::uint64_t n)
{
    switch (values.dtype()) {
    // Booleans share the uint8 path, so they become integer keys and can pair with a numeric
    // column.
    case nd::dtype::boolean:
    case nd::dtype::uint8: return widened<T, std::uint8_t>(values, n);
    case nd::dtype::uint16: return widened<T, std::uint16_t>(values, n);
    case nd::dtype::uint32: return widened<T, std::uint32_t>(values, n);
    case nd::dtype::uint64: return widened<T, std::uint64_t>(values, n);
    case nd::dtype::int8: return widened<T, std::int8_t>(values, n);
    case nd::dtype::int16: return widened<T, std::int16_t>(values, n);
    case nd::dtype::int32: return widened<T, std::int32_t>(values, n);
    case nd::dtype::int64: return widened<T, std::int64_t>(values, n);
    case nd::dtype::float32: return widened<T, float>(values, n);
    case nd::dtype::float64: return widened<T, double>(values, n);
    // Number types without a case of their own, such as int128 or the 16-bit floats, are converted
    // one element at a time by value<T>.
    default: {
        std::vector<T> out(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = values.value<T>(i);
        }
        return out;
    }
    }
}

key_column keys_of(const nd::array& values, std::int64_t rows, const std::string& name)
{
    const auto n = static_cast<std::uint64_t>(rows);
    const nd::dtype d = values.dtype();
    if (d == nd::dtype::str) {
        if (values.size() != n) {
            throw exception("JOIN column " + name + " should hold one value per row.");
        }
        std::vector<std::string> out;
        out.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            // The length is passed on explicitly, so a text with zero bytes inside it is kept
            // whole as a key.
            const auto bytes = values[i].data();
            out.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        return out;
    }
    if (d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown) {
        throw exception("JOIN column " + name + " should hold numbers or text.");
    }
    if (values.volume() != n) {
        throw exception("JOIN column " + name + " should hold one value per row.");
    }
    // uint64 goes to double because values from 2^63 up do not fit in int64. Doubles cannot tell
    // all integers above 2^53 apart: the uint64 keys 9007199254740992 and 9007199254740993 become
    // one key and pair with each other.
    if (is_integer(d) && d != nd::dtype::uint64) {
        return numbers_of<std::int64_t>(values, n);
    }
    return numbers_of<double>(values, n);
}

// Numbers ascend with NaN after every other number; texts by unsigned
// bytes.
template <typename T>
bool key_less(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        // A NaN on the left is never less, not even than another NaN. The sort needs this: an
        // element ordered before itself would break the strict weak ordering std::stable_sort
        // requires.
        if (std::isnan(a)) {
            return false;
        }
        return std::isnan(b) || a < b;
    } else {
        return a < b;
    }
}

template <typename T>
bool key_equal(const T& a, const T& b)
{
    return a == b;  // a NaN equals nothing
}

template <typename T>
rows_list ascending_order(const std::vector<T>& keys)
{
    rows_list order(keys.size());
    std::iota(order.begin(), order.end(), 0L);
    // Sorts row numbers and leaves the keys in place. Being stable, it keeps rows with equal keys
    // in row order: keys {5, 3, 5} give 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&keys](long p, long q) { return key_less(keys[p], keys[q]); });
    return order;
}

icm::index_mapping_t<long> mapping_of(rows_list rows)
{
    // An empty list becomes a default mapping and does not reach list().
    return rows.empty() ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::list(std::move(rows));
}

row_pairing cross_pairing(const rows_list& left, const rows_list& right)
{
    if (left.empty() || right.empty()) {
        return {};
    }
    icm::vector<icm::index_mapping_t<long>> left_parts;
    icm::vector<icm::index_mapping_t<long>> right_parts;
    left_parts.reserve(left.size());
    right_parts.reserve(left.size());
    const auto right_part = icm::index_mapping_t<long>::list(right);
    for (const long row : left) {
        // Both part lists grow in step, with right.size() entries per left row, so equal positions
        // name one pair. Left rows {0, 1} and right rows {0, 1, 2} stand for 0 0 0 1 1 1 against 0
        // 1 2 0 1 2.
        left_parts.push_back(icm::index_mapping_t<long>::repeated(row, static_cast<long>(right.size())));
        right_parts.push_back(right_part);
    }
    return {icm::index_mapping_t<long>::merged(std::move(left_parts)),
            icm::index_mapping_t<long>::merged(std::move(right_parts))};
}

// One walk over both ascending orders. Equal keys pair left-major: each left
// row of a run with every right row of the matching run.
template <typename T>
row_pairing merge_pairing(const std::vector<T>& lk, const std::vector<T>& rk, std::uint8_t kind)
{
    const auto left = ascending_order(lk);
    const auto right = ascending_order(rk);
    // Kind 4 pairs without comparing keys across the sides, but it receives the sorted orders, so
    // its pairs come out in key order and not in row order.
    if (kind == 4) {
        return cross_pairing(left, right);
    }
    // Kind 1 keeps the unmatched rows of both sides, kind 2 those of the left and kind 3 those of
    // the right. Any other kind that gets here yields matched pairs alone.
    const bool keep_left = kind == 1 || kind == 2;
    const bool keep_right = kind == 1 || kind == 3;
    const long nl = static_cast<long>(left.size());
    const long nr = static_cast<long>(right.size());
    rows_list lrows;
    rows_list rrows;
    // A starting size and not a bound: 3 equal keys on the left against 4 on the right already
    // give 12 pairs, and the lists then grow.
    const auto reserve = static_cast<std::size_t>(std::max(nl, nr));
    lrows.reserve(reserve);
    rrows.reserve(reserve);
    long f = 0;
    long p = 0;
    // For left keys {2, 1, 2}, right keys {2, 3} and kind 1, the orders are 1 0 2 and 0 1. Key 1
    // has no partner and gives (1, 2), the run of 2s gives (0, 0) and (2, 0), and the loop after
    // this one adds (3, 1) for the right key 3. Here 2 and 3 are the row counts that mark an
    // absent partner.
    while (f < nl) {
        if (p == nr) {
            if (keep_left) {
                for (; f < nl; ++f) {
                    lrows.push_back(left[f]);
                    rrows.push_back(nr);
                }
            }
            break;
        }
        const T& a = lk[left[f]];
        const T& b = rk[right[p]];
        // The smaller key advances alone. With a NaN on the left, right-hand numbers go first;
        // once both sides are at NaN neither is less, so the left row is passed as unmatched and
        // the right NaNs wait for the final loop.
        if (key_less(b, a)) {
            if (keep_right) {
                lrows.push_back(nl);
                rrows.push_back(right[p]);
            }
            ++p;
        } else if (!key_equal(a, b)) {
            // a before b, or a key that equals nothing (NaN).
            if (keep_left) {
                lrows.push_back(left[f]);
                rrows.push_back(nr);
            }
            ++f;
        } else {
            long g = f + 1;
            while (g < nl && key_equal(lk[left[g]], a)) {
                ++g;
            }
            long q = p + 1;
            while (q < nr && key_equal(rk[right[q]], b)) {
                ++q;
            }
            for (long i = f; i < g; ++i) {
                for (long j = p; j < q; ++j) {
                    lrows.push_back(left[i]);
                    rrows.push_back(right[j]);
                }
            }
            // Both runs are skipped together, since every pair between them has been written.
            // Moving one side alone would report the other side's rows a second time as unmatched.
            f = g;
            p = q;
        }
    }
    if (keep_right) {
        for (; p < nr; ++p) {
            lrows.push_back(nl);
            rrows.push_back(right[p]);
        }
    }
    return {mapping_of(std::move(lrows)), mapping_of(std::move(rrows))};
}

std::vector<double> as_doubles(const std::vector<std::int64_t>& ints)
{
    // The braces select the iterator-range constructor, as iterators are not doubles. Integers
    // beyond 2^53 may be rounded here, which happens only when the other side holds doubles.
    return {ints.begin(), ints.end()};
}

// Visitor that picks the common key type. Two integer columns are compared exactly as int64; if
// one side is double, the other is converted to double first.
struct pair_keys {
    std::uint8_t kind;

    row_pairing operator()(const std::vector<std::string>& l, const std::vector<std::string>& r) const
    {
        return merge_pairing(l, r, kind);
    }
    row_pairing operator()(const std::vector<std::int64_t>& l, const std::vector<std::int64_t>& r) const
    {
        return merge_pairing(l, r, kind);
    }
    row_pairing operator()(const std::vector<double>& l, const std::vector<double>& r) const
    {
        return merge_pairing(l, r, kind);
    }
    row_pairing operator()(const std::vector<std::int64_t>& l, const std::vector<double>& r) const
    {
        return merge_pairing(as_doubles(l), r, kind);
    }
    row_pairing operator()(const std::vector<double>& l, const std::vector<std::int64_t>& r) const
    {
        return merge_pairing(l, as_doubles(r), kind);
    }
    // The exact overloads win over this template, which leaves it text against numbers. An
    // alternative added to key_column would also land here and throw at run time instead of
    // failing to compile.
    template <typename L, typename R>
    row_pairing operator()(const L&, const R&) const
    {
        throw parser_error("Text tensor can't be joined with non-text tensor.");
    }
};

async::promise<nd::array> all_rows(const std::shared_ptr<heimdall::column_view>& column)
{
    return column->request_range(0, column->size(), storage::fetch_options{}, nullptr);
}

} // namespace

async::promise<row_pairing> pair_join_rows(std::shared_ptr<heimdall::column_view> left,
                                           std::shared_ptr<heimdall::column_view> right, std::uint8_t kind)
{
    if (left->size() == 0 || right->size() == 0) {
        return async::make_fulfilled_promise(row_pairing{});
    }
    return async::combine(all_rows(left), all_rows(right))
        .then(
            [left, right, kind](std::tuple<nd::array, nd::array> values) {
                const auto lk = keys_of(std::get<0>(values), left->size(), left->name());
                const auto rk = keys_of(std::get<1>(values), right->size(), right->name());
                return std::visit(pair_keys{kind}, lk, rk);
            },
            async::targets::here());
}

} // namespace sqx::impl
