#pragma once

// The predicates over the JSON values of a column: IN, BETWEEN, LIKE and the
// comparisons, each at a JSON path from the column's value. Immutable once
// compiled; the JSON documents and regular expressions are shared, read
// only, by every copy, so any number of threads may test rows at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/sample_range.hpp"
#include "nd/values/array.hpp"
#include "query_core/functor.hpp"
#include "query_core/json_rows.hpp"
#include "sqx/compile/predicates.hpp"

namespace re2 {
class RE2;
} // namespace re2

namespace sqx::impl {

// IN over JSON values: a row matches when its value at `path` equals one of
// `values` (a JSON array, in list order). A missing row, or one without a
// value at the path, matches nothing.
template <>
struct in<icm::const_json> {
    json_steps path;
    icm::const_json values;
    std::int32_t column = -1;

    [[nodiscard]] bool test_row(const nd::array& row) const;
};

// BETWEEN over JSON values, both bounds inclusive in JSON order; a missing
// row is taken as an empty object, a row without a value at the path fails.
template <>
struct between<icm::const_json> {
    icm::const_json low;
    icm::const_json high;
    json_steps path;
    std::int32_t column = -1;

    [[nodiscard]] bool test_row(const nd::array& row) const;
};

// LIKE (false, false), NOT LIKE (false, true) and ILIKE (true, false) over
// the JSON string at `path`. A missing row, a parameter set without a
// pattern, and a value that is not a string give false for NOT LIKE as well;
// a row without the path fails with "Key not found" or "Index out of range".
template <bool CaseInsensitive, bool Negate>
struct like<icm::const_json, CaseInsensitive, Negate> {
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    json_steps path;
    std::int32_t column = -1;

    [[nodiscard]] bool test_row(const nd::array& row, std::int64_t k) const;
};

// A comparison of the column's JSON value at `path` with the values of
// another expression, row by row, the JSON value on the left of Op
// (std::equal_to<void>, std::less<void>, ...). Any failure while testing a
// row (a missing path, a value without a JSON form) makes the row false.
template <typename Op>
struct json_comparison {
    query_core::generic_functor<nd::array> other;
    json_steps path;
    std::int32_t column = -1;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) const;
};

// One bool per selected row of a column, for the per-row JSON predicates.
template <typename P, typename... K>
icm::vector<bool> json_test_rows(const P& p, const morvenic_core::sample_range& range, K... k)
{
    const nd::array& values = range.batch->columns[static_cast<std::size_t>(p.column)].data;
    icm::vector<bool> out(range.size(), false);
    for (std::size_t i = 0; i < range.size(); ++i) {
        out[i] = p.test_row(values[static_cast<std::uint64_t>(range.row(i))], k...);
    }
    return out;
}

} // namespace sqx::impl
