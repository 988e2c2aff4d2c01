/*
 * Takes a row of a column to JSON, follows the path to one value and compares that value. IN,
 * BETWEEN and LIKE answer for a single row and leave the loop to their caller, while
 * json_comparison loops over the selected rows itself and returns an array of bools. IN and
 * BETWEEN look the path up with try_json_at_path and answer false when it is absent; LIKE and
 * json_comparison use json_at_path, whose exception leaves LIKE but is caught per row in
 * json_comparison.
 */
#include "sqx/compile/json_predicates.hpp"

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "nd/kinds/vector_array.hpp"
#include "query_core/json_equal.hpp"
#include "sqx/compile/predicates.hpp"

namespace sqx::impl {
namespace {

template <typename Op>
inline constexpr bool is_equality_v =
    std::is_same_v<Op, std::equal_to<void>> || std::is_same_v<Op, std::not_equal_to<void>>;

// One row of a comparison: the column's value `v` against the other
// operand's value `o`, `v` on the left of Op.
template <typename Op>
bool compare_row(const icm::const_json& v, const nd::array& o)
{
    // Text is compared by type first: JSON 5 against the text "5" is false for equal and true for
    // not equal.
    if (o.dtype() == nd::dtype::str) {
        const std::string_view t = row_text(o);
        if constexpr (std::is_same_v<Op, std::equal_to<void>>) {
            return v.is_string() && v.get_string() == t;
        } else if constexpr (std::is_same_v<Op, std::not_equal_to<void>>) {
            return !v.is_string() || v.get_string() != t;
        } else {
            return Op{}(json_compare(v, icm::const_json(t)), 0);
        }
    }
    const icm::const_json j = row_to_json(o);
    if constexpr (std::is_same_v<Op, std::equal_to<void>>) {
        return json_equal(v, j);
    } else if constexpr (std::is_same_v<Op, std::not_equal_to<void>>) {
        return !json_equal(v, j);
    } else {
        return Op{}(json_compare(v, j), 0);
    }
}

} // namespace

bool in<icm::const_json>::test_row(const nd::array& row) const
{
    if (is_missing(row)) {
        return false;
    }
    icm::const_json v;
    if (!try_json_at_path(row_to_json(row), path, v)) {
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (json_equal(values[i], v)) {
            return true;
        }
    }
    return false;
}

bool between<icm::const_json>::test_row(const nd::array& row) const
{
    const icm::const_json value = is_missing(row) ? icm::const_json() : row_to_json(row);
    icm::const_json v;
    if (!try_json_at_path(value, path, v)) {
        return false;
    }
    // Equality goes first, so a value equal to `low` passes without asking json_less.
    if (!json_equal(v, low) && json_less(v, low)) {
        return false;
    }
    return json_compare(v, high) <= 0;
}

template <bool CaseInsensitive, bool Negate>
bool like<icm::const_json, CaseInsensitive, Negate>::test_row(const nd::array& row, std::int64_t k) const
{
    const auto* pattern = entry_for_set(patterns, k);
    // Returns ahead of the negation below, so NOT LIKE is false here too.
    if (pattern == nullptr || *pattern == nullptr || is_missing(row)) {
        return false;
    }
    const icm::const_json v = json_at_path(row_to_json(row), path);
    if (!v.is_string()) {
        return false;
    }
    // The inequality flips the match for NOT LIKE: a match gives true != true, which is false.
    return like_matches(**pattern, v.get_string(), CaseInsensitive) != Negate;
}

// The member is defined in this source file, so other files can link only to the combinations
// listed; negated ILIKE is not among them.
template struct like<icm::const_json, false, false>;
template struct like<icm::const_json, false, true>;
template struct like<icm::const_json, true, false>;

template <typename Op>
nd::array json_comparison<Op>::operator()(morvenic_core::sample_range range, const query_core::data_map& data,
                                          std::int64_t k) const
{
    // Evaluated once, outside the try, so a failure here ends the whole call. The result is
    // indexed by position `i`, the column by range.row(i).
    const nd::array others = other(range, data, k);
    const nd::array& values = range.batch->columns[static_cast<std::size_t>(column)].data;
    const std::size_t n = range.size();
    icm::vector<bool> out(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            const nd::array row = values[static_cast<std::uint64_t>(range.row(i))];
            // The row keeps its initial false, even for not equal.
            if (is_missing(row)) {
                continue;
            }
            const icm::const_json v = json_at_path(row_to_json(row), path);
            out[i] = compare_row<Op>(v, others[i]);
        } catch (const std::exception&) {
            // A row the comparison cannot be made for is not a match.
            out[i] = false;
        }
    }
    return nd::impl::make_vector_array(std::move(out));
}

template struct json_comparison<std::equal_to<void>>;
template struct json_comparison<std::not_equal_to<void>>;
template struct json_comparison<std::less<void>>;
template struct json_comparison<std::less_equal<void>>;
template struct json_comparison<std::greater<void>>;
template struct json_comparison<std::greater_equal<void>>;

} // namespace sqx::impl
