/*
 * Tests rows of a JSON column against a list, a range, a text pattern or another operand. Each
 * test takes the value at a path inside the row's JSON and judges it with the equality and order
 * of json_equal.hpp, or with like_matches for patterns. json_comparison handles a whole range of
 * rows in one call, while the others answer for a single row.
 */
#include "sqx/json_predicates.hpp"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "nd/vector_array.hpp"
#include "sqx/json_equal.hpp"
#include "sqx/predicates.hpp"

namespace sqx::impl {
namespace {

bool holds(json_relation r, std::int32_t order) noexcept
{
    switch (r) {
    case json_relation::less: return order < 0;
    case json_relation::less_equal: return order <= 0;
    case json_relation::greater: return order > 0;
    case json_relation::greater_equal: return order >= 0;
    // equal and not_equal would end here as false, so compare_row settles them before calling.
    default: return false;
    }
}

// One row of a comparison: the column's value `v` against the other
// operand's value `o`.
bool compare_row(json_relation r, const icm::const_json& v, const nd::array& o)
{
    if (o.dtype() == nd::dtype::str) {
        const std::string_view t = row_text(o);
        // Equality with a text needs no JSON built from it, and a value that is not a string
        // counts as not equal. The order relations do use JSON ranks: the number 3 is greater than
        // any text, because strings rank below numbers.
        if (r == json_relation::equal)
            return v.is_string() && v.get_string() == t;
        if (r == json_relation::not_equal)
            return !v.is_string() || v.get_string() != t;
        return holds(r, json_compare(v, icm::const_json(t)));
    }
    const icm::const_json j = row_to_json(o);
    if (r == json_relation::equal)
        return json_equal(v, j);
    if (r == json_relation::not_equal)
        return !json_equal(v, j);
    return holds(r, json_compare(v, j));
}

} // namespace

// The relation to use once the operands have changed places, not its negation: 5 < v becomes v >
// 5, and equal and not_equal stay as they are.
json_relation converse(json_relation r) noexcept
{
    switch (r) {
    case json_relation::less: return json_relation::greater;
    case json_relation::less_equal: return json_relation::greater_equal;
    case json_relation::greater: return json_relation::less;
    case json_relation::greater_equal: return json_relation::less_equal;
    default: return r;
    }
}

bool json_in::test_row(const nd::array& row) const
{
    if (is_missing(row))
        return false;
    icm::const_json v;
    if (!try_json_at_path(row_to_json(row), path, v))
        return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // json_equal lets a top-level true match a listed 1. An empty list matches nothing.
        if (json_equal(values[i], v))
            return true;
    }
    return false;
}

bool json_between::test_row(const nd::array& row) const
{
    // A missing row is not rejected at once: a default const_json takes its place and the path
    // lookup decides.
    const icm::const_json value = is_missing(row) ? icm::const_json() : row_to_json(row);
    icm::const_json v;
    if (!try_json_at_path(value, path, v))
        return false;
    // Both bounds are inclusive. Equality is asked first because json_less can put an object
    // before an equal one whose members are stored in another order.
    if (!json_equal(v, low) && json_less(v, low))
        return false;
    return json_compare(v, high) <= 0;
}

template <bool CaseInsensitive, bool Negate>
bool like_json<CaseInsensitive, Negate>::test_row(const nd::array& row, std::int64_t k) const
{
    const auto* pattern = entry_for_set(patterns, k);
    if (pattern == nullptr || *pattern == nullptr || is_missing(row))
        return false;
    const icm::const_json v = json_at_path(row_to_json(row), path);
    if (!v.is_string())
        return false;
    // Negate flips only the outcome of the match. A missing row, an absent pattern or a value that
    // is not a string has already returned false, for the negated form too.
    return like_matches(**pattern, v.get_string(), CaseInsensitive) != Negate;
}

// test_row is defined in this source file, so the combinations used elsewhere must be instantiated
// here.
template struct like_json<false, false>;
template struct like_json<false, true>;
template struct like_json<true, false>;

nd::array json_comparison::operator()(morvenic_core::sample_range range, const query_core::data_map& data,
                                      std::int64_t k) const
{
    // Evaluated once for the whole range and outside the try, so a failure here ends the call
    // instead of marking a row false.
    const nd::array others = other(range, data, k);
    const nd::array& values = range.batch->columns[static_cast<std::size_t>(column)].data;
    const std::size_t n = range.size();
    icm::vector<bool> out(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            const nd::array row = values[static_cast<std::uint64_t>(range.row(i))];
            // The row keeps its initial false, even when the relation is not_equal.
            if (is_missing(row))
                continue;
            const icm::const_json v = json_at_path(row_to_json(row), path);
            // others is indexed by position in the range, while values is indexed by the row
            // number from range.row(i).
            out[i] = compare_row(relation, v, others[i]);
        } catch (const std::exception&) {
            // A row the comparison cannot be made for is not a match.
            out[i] = false;
        }
    }
    return nd::impl::make_vector_array(std::move(out));
}

} // namespace sqx::impl
