#include "sqx/functions/join_merge.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "query_core/json_equal.hpp"
#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

using mapping = icm::index_mapping_t<long>;
using rows_list = icm::vector<long>;

template <typename T>
constexpr bool is_number_v = std::is_arithmetic_v<T>;

template <typename T>
constexpr bool is_json_v = std::is_same_v<T, icm::const_json>;

constexpr int sign(int c) noexcept
{
    return (c > 0) - (c < 0);
}

// A float against a 64-bit integer (signed or unsigned) without rounding
// either: the integral parts first, then the fraction. NaN sorts after every
// number.
template <typename I>
int compare_float_integer(double d, I i) noexcept
{
    constexpr double upper = std::is_signed_v<I> ? 0x1p63 : 0x1p64;
    constexpr double lower = std::is_signed_v<I> ? -0x1p63 : 0.0;
    if (std::isnan(d) || d >= upper) {
        return 1;
    }
    if (d < lower) {
        return -1;
    }
    const double t = std::trunc(d);
    const auto whole = static_cast<I>(t);
    if (whole != i) {
        return whole < i ? -1 : 1;
    }
    return d > t ? 1 : (d < t ? -1 : 0);
}

// Two 64-bit integers of either signedness: a negative one is below every
// unsigned one.
template <typename A, typename B>
int compare_integers(A a, B b) noexcept
{
    if constexpr (std::is_signed_v<A> == std::is_signed_v<B>) {
        return a < b ? -1 : (b < a ? 1 : 0);
    } else if constexpr (std::is_signed_v<A>) {
        return a < 0 ? -1 : compare_integers(static_cast<std::uint64_t>(a), b);
    } else {
        return -compare_integers(b, a);
    }
}

// Integers widened to 64 bits, keeping their signedness.
template <typename T>
auto widened(T v) noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::int64_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// Numbers by their exact value, whatever their widths; NaN after every
// number, two NaNs tie (the merge then finds that neither pairs).
template <typename A, typename B>
int compare_numbers(A a, B b) noexcept
{
    const auto x = widened(a);
    const auto y = widened(b);
    if constexpr (std::is_floating_point_v<A> && std::is_floating_point_v<B>) {
        if (std::isnan(x)) {
            return std::isnan(y) ? 0 : 1;
        }
        if (std::isnan(y)) {
            return -1;
        }
        return x < y ? -1 : (y < x ? 1 : 0);
    } else if constexpr (std::is_floating_point_v<A>) {
        return compare_float_integer(x, y);
    } else if constexpr (std::is_floating_point_v<B>) {
        return -compare_float_integer(y, x);
    } else {
        return compare_integers(x, y);
    }
}

// A key of another kind as a JSON value of its own, for comparing it with a
// JSON key.
template <typename T>
icm::const_json as_json(const T& key)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return icm::const_json(std::string_view(key));
    } else if constexpr (std::is_floating_point_v<T>) {
        return icm::const_json(static_cast<double>(key));
    } else if constexpr (std::is_unsigned_v<T>) {
        return icm::const_json(static_cast<unsigned long long>(key));
    } else {
        return icm::const_json(static_cast<long long>(key));
    }
}

// -1, 0 or 1: how a left key orders against a right key. Equal means the
// rows pair, except for keys unequal to themselves, which the merge sets
// apart.
template <typename L, typename R>
int compare_keys(const L& l, const R& r)
{
    if constexpr (is_number_v<L> && is_number_v<R>) {
        return compare_numbers(l, r);
    } else if constexpr (std::is_same_v<L, std::string> && std::is_same_v<R, std::string>) {
        return sign(l.compare(r));
    } else if constexpr (is_json_v<L> && is_json_v<R>) {
        if (!json_equal(l, r) && json_less(l, r)) {
            return -1;
        }
        if (!json_equal(r, l) && json_less(r, l)) {
            return 1;
        }
        return 0;
    } else if constexpr (is_json_v<L>) {
        const auto other = as_json(r);
        if (json_equal(l, other)) {
            return 0;
        }
        return json_less(l, other) ? -1 : 1;
    } else {
        static_assert(is_json_v<R>);
        const auto other = as_json(l);
        if (json_equal(r, other)) {
            return 0;
        }
        return json_less(r, other) ? 1 : -1;
    }
}

// Equality of two keys of one side, for the runs of equal keys: a NaN
// equals nothing.
template <typename T>
bool same_key(const T& a, const T& b)
{
    if constexpr (is_json_v<T>) {
        return json_equal(a, b);
    } else {
        return a == b;
    }
}

// The cache's positions with its missing rows moved behind every other, each
// part keeping its order; nothing when no row is missing. The rows before
// them stay in ascending key order, which is all the merge walks in order:
// it meets the missing rows only once every row of a value has been passed.
std::optional<icm::vector<std::int64_t>> missing_rows_last(const order_cache& cache)
{
    const auto& records = cache.records;
    const auto missing = [&records](std::int64_t p) { return records[static_cast<std::size_t>(p)].missing; };
    if (std::none_of(cache.positions.begin(), cache.positions.end(), missing)) {
        return std::nullopt;
    }
    icm::vector<std::int64_t> positions(cache.positions.begin(), cache.positions.end());
    std::stable_partition(positions.begin(), positions.end(), [&missing](std::int64_t p) { return !missing(p); });
    return positions;
}

mapping mapping_of(rows_list rows)
{
    return rows.empty() ? mapping() : mapping::list(std::move(rows));
}

bool keeps_left(std::uint8_t kind) noexcept
{
    return kind == 1 || kind == 2;
}
bool keeps_right(std::uint8_t kind) noexcept
{
    return kind == 1 || kind == 3;
}

long row_count(const order_cache& cache) noexcept
{
    return static_cast<long>(cache.records.size());
}

// Every left row in left-key order with every right row in right-key order:
// one repeated part per left row and one shared list of the right order.
row_pairing cross_rows(const order_cache& left, const order_cache& right)
{
    const auto& lo = left.positions;
    const mapping right_part = mapping::list(rows_list(right.positions.begin(), right.positions.end()));
    const auto count = static_cast<long>(right.positions.size());
    if (lo.size() == 1) {
        return {mapping::repeated(static_cast<long>(lo.front()), count), right_part};
    }
    icm::vector<mapping> left_parts;
    icm::vector<mapping> right_parts;
    left_parts.reserve(lo.size());
    right_parts.reserve(lo.size());
    for (const auto row : lo) {
        left_parts.push_back(mapping::repeated(static_cast<long>(row), count));
        right_parts.push_back(right_part);
    }
    return {mapping::merged(std::move(left_parts)), mapping::merged(std::move(right_parts))};
}

// The outer rows of one side when the other has none: each row of `kept` in
// its key order against the other side's marker, `missing`.
row_pairing unmatched_rows(const order_cache& kept, long missing, bool kept_is_left)
{
    rows_list rows(kept.positions.begin(), kept.positions.end());
    rows_list markers(rows.size(), missing);
    if (kept_is_left) {
        return {mapping_of(std::move(rows)), mapping_of(std::move(markers))};
    }
    return {mapping_of(std::move(markers)), mapping_of(std::move(rows))};
}

// The merge over both orders (`lo`, `ro`: each cache's positions, its
// missing rows last) for left keys of type L and right keys of type R. Every
// step advances f or p, so the walk ends after at most nL + nR steps besides
// the rows it writes.
template <typename L, typename R>
row_pairing merge_orders(const order_cache& left, const order_cache& right, const icm::vector<std::int64_t>& lo,
                         const icm::vector<std::int64_t>& ro, std::uint8_t kind)
{
    const auto nf = static_cast<long>(lo.size());
    const auto np = static_cast<long>(ro.size());
    const long nl = row_count(left);
    const long nr = row_count(right);
    const bool keep_left = keeps_left(kind);
    const bool keep_right = keeps_right(kind);
    const auto left_key = [&](long f) -> const L& { return std::get<L>(left.records[lo[f]].value); };
    const auto right_key = [&](long p) -> const R& { return std::get<R>(right.records[ro[p]].value); };
    const auto left_missing = [&](long f) { return left.records[lo[f]].missing; };
    const auto right_missing = [&](long p) { return right.records[ro[p]].missing; };

    rows_list lrows;
    rows_list rrows;
    const auto reserve = static_cast<std::size_t>(std::max(nl, nr));
    lrows.reserve(reserve);
    rrows.reserve(reserve);
    const auto left_alone = [&](long f) {
        if (keep_left) {
            lrows.push_back(static_cast<long>(lo[f]));
            rrows.push_back(nr);
        }
    };
    const auto right_alone = [&](long p) {
        if (keep_right) {
            lrows.push_back(nl);
            rrows.push_back(static_cast<long>(ro[p]));
        }
    };

    long f = 0;
    long p = 0;
    // The end of the left run last found, kept while f stays, so that right
    // keys passed over alone against one left run do not walk it again.
    long run_start = -1;
    long run_end = 0;
    while (f < nf) {
        if (p == np) {
            for (; f < nf; ++f) {
                left_alone(f);
            }
            break;
        }
        const L& a = left_key(f);
        const R& b = right_key(p);
        const int c = compare_keys(a, b);
        if (c < 0) {
            left_alone(f++);
            continue;
        }
        if (c > 0) {
            right_alone(p++);
            continue;
        }
        // A key unequal to itself (NaN) or a missing row starts no run: it
        // pairs with nothing and the walk moves past it alone.
        if (run_start != f) {
            run_start = f;
            run_end = f;
            while (run_end < nf && !left_missing(run_end) && same_key(left_key(run_end), a)) {
                ++run_end;
            }
        }
        const long g = run_end;
        if (g == f) {
            left_alone(f++);
            continue;
        }
        long q = p;
        while (q < np && !right_missing(q) && same_key(right_key(q), b)) {
            ++q;
        }
        if (q == p) {
            right_alone(p++);
            continue;
        }
        const auto first = ro.begin() + p;
        const auto last = ro.begin() + q;
        for (long i = f; i < g; ++i) {
            rrows.insert(rrows.end(), first, last);
            lrows.insert(lrows.end(), static_cast<std::size_t>(q - p), static_cast<long>(lo[i]));
        }
        f = g;
        p = q;
    }
    for (; p < np; ++p) {
        right_alone(p);
    }
    return {mapping_of(std::move(lrows)), mapping_of(std::move(rrows))};
}

constexpr bool comparable(bool left_text, bool left_number, bool right_text, bool right_number) noexcept
{
    return !((left_text && right_number) || (left_number && right_text));
}

} // namespace

row_pairing merge_join(const order_cache& left, const order_cache& right, std::uint8_t kind)
{
    if (!left.records.empty() && !right.records.empty()) {
        const bool lt = std::holds_alternative<std::string>(left.records.front().value);
        const bool rt = std::holds_alternative<std::string>(right.records.front().value);
        const bool ln = !lt && !std::holds_alternative<icm::const_json>(left.records.front().value);
        const bool rn = !rt && !std::holds_alternative<icm::const_json>(right.records.front().value);
        if (!comparable(lt, ln, rt, rn)) {
            throw parser_error("Text tensor can't be joined with non-text tensor.");
        }
    }
    if (kind == 4) {
        if (left.positions.empty() || right.positions.empty()) {
            return {};
        }
        return cross_rows(left, right);
    }
    if (right.records.empty()) {
        return keeps_left(kind) ? unmatched_rows(left, 0, true) : row_pairing{};
    }
    if (left.records.empty()) {
        return keeps_right(kind) ? unmatched_rows(right, 0, false) : row_pairing{};
    }
    return std::visit(
        [&](const auto& l, const auto& r) -> row_pairing {
            using L = std::remove_cvref_t<decltype(l)>;
            using R = std::remove_cvref_t<decltype(r)>;
            constexpr bool text_number = (std::is_same_v<L, std::string> && is_number_v<R>) ||
                                         (is_number_v<L> && std::is_same_v<R, std::string>);
            // A join key is one expression: never the packed key of several.
            constexpr bool packed =
                std::is_same_v<L, query_core::packed_order_key> || std::is_same_v<R, query_core::packed_order_key> ||
                std::is_same_v<L, query_core::prefixed_order_key> || std::is_same_v<R, query_core::prefixed_order_key>;
            if constexpr (packed) {
                throw sqx::exception("A join key can't be the key of several ORDER BY items.");
            } else if constexpr (text_number) {
                throw parser_error("Text tensor can't be joined with non-text tensor.");
            } else {
                const auto left_order = missing_rows_last(left);
                const auto right_order = missing_rows_last(right);
                return merge_orders<L, R>(left, right, left_order ? *left_order : left.positions,
                                          right_order ? *right_order : right.positions, kind);
            }
        },
        left.records.front().value, right.records.front().value);
}

row_pairing compute_join(join_task& task)
{
    row_pairing rows = merge_join(task.left, task.right, task.kind);
    const std::chrono::duration<float> took = std::chrono::steady_clock::now() - task.start;
    base::log_debug(base::logger_names::sqx, "join duration: {}", took.count());
    return rows;
}

} // namespace sqx::impl
