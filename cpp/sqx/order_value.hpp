#pragma once

// The per-row key of ordering, grouping and sampling results, its strict
// order, and the two stable algorithms over position lists into records.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"

namespace sqx {

// The alternatives, in index order: a 32-bit integer, a 32-bit float, a byte
// string, a JSON value, and the wide numbers (64-bit integer, 64-bit float
// and unsigned 64-bit integer) that keep integer ids above 2^24, doubles and
// unsigned ids past 2^63 distinct instead of narrowing or wrapping them.
// Every record of one list holds one alternative.
using order_value =
    std::variant<std::int32_t, float, std::string, icm::const_json, std::int64_t, double, std::uint64_t>;

// A row of the ordering form: its key and its row in the combined view.
template <typename I>
struct order_t {
    order_value value = std::int32_t{0};
    I row = 0;
};

// A row of the all-values form: one value per GROUP BY expression, the
// ORDER BY key, the SAMPLE BY weight (written only when the statement has
// one) and the row.
template <typename I>
struct all_t {
    std::vector<order_value> values;
    order_value value = std::int32_t{0};
    double weight = 0.0;
    I row = 0;
};

namespace impl {

// Strict order of two keys of one alternative. Numbers ascend; NaN has one
// fixed place, after every other number, and all NaNs tie, so the order
// stays a strict weak ordering; -0.0 and +0.0 tie. Strings compare by
// unsigned bytes, a prefix first. JSON values that are equal as JSON tie,
// else the strict JSON order decides.
inline bool order_less(std::int32_t a, std::int32_t b) noexcept { return a < b; }
inline bool order_less(std::int64_t a, std::int64_t b) noexcept { return a < b; }
inline bool order_less(std::uint64_t a, std::uint64_t b) noexcept { return a < b; }
template <typename F>
    requires std::is_floating_point_v<F>
bool order_less(F a, F b) noexcept
{
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a < b;
}
inline bool order_less(const std::string& a, const std::string& b) noexcept { return a < b; }
bool order_less(const icm::const_json& a, const icm::const_json& b);

// Order of two keys: of one alternative, by `order_less`; keys of different
// alternatives fail with std::bad_variant_access.
bool order_value_less(const order_value& a, const order_value& b);

// Calls f with the comparison of positions into `records` chosen by record
// 0's alternative; a compared record of another alternative (or a valueless
// record 0) fails with std::bad_variant_access, positions over no records
// with std::out_of_range.
template <typename R, typename F>
void with_position_less(const icm::vector<R>& records, F&& f)
{
    if (records.empty()) {
        throw std::out_of_range("Positions over no records.");
    }
    std::visit(
        [&](const auto& first) {
            using V = std::remove_cvref_t<decltype(first)>;
            const R* base = records.data();
            f([base](std::int64_t p, std::int64_t q) {
                return order_less(std::get<V>(base[p].value), std::get<V>(base[q].value));
            });
        },
        records.front().value);
}

// Sorts the positions by ascending keys of the records they name, stably.
template <typename R>
void sort_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions)
{
    if (positions.empty()) {
        return;
    }
    with_position_less(records, [&](auto less) { std::stable_sort(positions.begin(), positions.end(), less); });
}

// Merges the ascending runs [0, m) and [m, end) of the positions in place,
// stably: on ties the first run's positions come first.
template <typename R>
void merge_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions, std::size_t m)
{
    if (m == 0 || m >= positions.size()) {
        return;
    }
    with_position_less(records, [&](auto less) {
        std::inplace_merge(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(m), positions.end(),
                           less);
    });
}

} // namespace impl
} // namespace sqx
