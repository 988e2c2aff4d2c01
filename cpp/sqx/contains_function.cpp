/*
 * Builds the functor that tells, row by row, whether the first argument of a call contains the
 * second. A specialised form is tried first: a search inside JSON values, or a class-name pattern
 * turned into the label values it selects. These forms work out the column and the needle once,
 * while the functor is built, and then only test rows. When the attempt throws a base::exception,
 * the call falls back to comparing two generated functors element by element, so errors thrown
 * while building a specialised form double as the signal that it does not apply.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/contains.hpp"
#include "nd/dynamic_transformed_array_2.hpp"
#include "nd/exceptions.hpp"
#include "sqx/builtin_factories.hpp"
#include "sqx/convert_literal.hpp"
#include "sqx/exception.hpp"
#include "sqx/functor_generation.hpp"
#include "sqx/json_equal.hpp"
#include "sqx/json_rows.hpp"
#include "sqx/wildcard.hpp"

namespace sqx::impl {

// Whether a row holds one of the label values a class-name pattern selected.
// `values` is sorted and free of duplicates, so each element is one
// lower-bound search.
template <typename T>
struct contains_any {
    // Must stay sorted and unique for the search below; class_label_form fills it from a std::set,
    // which gives both.
    std::vector<T> values;
    // Position of the column among the sample's values. It has to be set before the first call, as
    // -1 is no valid index.
    std::int32_t column = -1;

    bool operator()(const morvenic_core::sample& s) const
    {
        const nd::array row = s.value(static_cast<std::size_t>(column));
        // A row without dimensions is a single value and counts as one. A row with a dimension of
        // 0 has volume 0, so the loop is skipped and the answer is false.
        const std::uint64_t count = row.ndim() == 0 ? 1 : row.volume();
        for (std::uint64_t i = 0; i < count; ++i) {
            const T v = row.template value<T>(i);
            // With values 2, 5 and 9, an element 5 lands on 5 and matches, 6 lands on 9 and does
            // not, and 10 gives the end, which must be tested before it is dereferenced.
            const auto it = std::lower_bound(values.begin(), values.end(), v);
            if (it != values.end() && *it == v)
                return true;
        }
        return false;
    }
};

// Whether the JSON value at `path` of a row equals the needle, is a string
// holding it, or is an array with an element equal to it.
struct contains_json {
    // Where to look inside the row's JSON; a row in which this path can't be followed does not
    // contain the needle.
    json_steps path;
    icm::const_json needle;
    std::int32_t column = -1;

    bool operator()(const morvenic_core::sample& s) const
    {
        const nd::array row = s.value(static_cast<std::size_t>(column));
        if (row.is_null() || row.is_null_value())
            return false;
        // A str row is refused; every other failure of the walk answers false.
        const icm::const_json whole = row_to_json(row);
        icm::const_json value;
        if (!try_json_at_path(whole, path, value))
            return false;
        // A failure while comparing counts as no match, so one odd row does not stop the query.
        // The conversion of the row stands outside this block, and what it throws does leave.
        try {
            // Equality comes first and applies to any kind of value, so a needle that is itself an
            // array can match a whole array.
            if (json_equal(value, needle))
                return true;
            // Two strings are settled here by substring search: "cat" is found in "concatenate".
            if (value.is_string() && needle.is_string()) {
                const std::string_view text = value.get_string();
                const std::string_view part = needle.get_string();
                // An empty needle is in every string, the empty one included.
                return part.empty() || (!text.empty() && text.find(part) != std::string_view::npos);
            }
            if (value.is_array()) {
                // Elements must equal the needle, with no substring search: "cat" is in ["cat",
                // "dog"] but not in ["concatenate"].
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (json_equal(value[i], needle))
                        return true;
                }
            }
        } catch (const std::exception&) {
        }
        return false;
    }
};

namespace functions_parser {
namespace {

using parsing_helpers::array_functor;

// Wraps a yes-or-no test of one sample as a functor giving boolean arrays. The predicate is moved
// into the functor, which thus owns the needle or label values for as long as it lives.
template <typename P>
array_functor per_sample(P predicate, const query_core::function_expr& call, nd::type type)
{
    return parsing_helpers::row_functor(
        [predicate = std::move(predicate)](const morvenic_core::sample& s) { return nd::array(predicate(s)); },
        query_core::expr(call), std::move(type), morvenic_core::htype::generic, false);
}

// The positions of the class names the whole pattern matches, `?` standing
// for any one character and `*` for any run.
std::vector<std::int32_t> matching_classes(const std::string& pattern, const std::vector<std::string>& names)
{
    std::string regex;
    // The pattern "ca?_*" becomes "ca._.*". For the names "cat_a", "cow" and "car_" the result is
    // then positions 0 and 2.
    for (const char c : pattern) {
        if (c == '?')
            regex += '.';
        else if (c == '*')
            regex += ".*";
        else
            regex += c;
    }
    std::vector<std::int32_t> positions;
    // Quiet keeps RE2 from logging a pattern it can't compile. Such a pattern yields no positions,
    // which the caller handles like one that matches no class.
    const RE2 re(regex, RE2::Quiet);
    if (!re.ok())
        return positions;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (RE2::FullMatch(names[k], re))
            positions.push_back(static_cast<std::int32_t>(k));
    }
    return positions;
}

// Applies only to a string literal with a wildcard on a class-label column. Anything else throws
// parser_error, which contains_ takes as the cue for the element-wise form.
template <typename T>
array_functor class_label_form(const query_core::function_expr& call, const query_core::expr& v, std::int32_t column,
                               const parsing_context& ctx, nd::type type)
{
    const auto& view = *ctx.columns[static_cast<std::size_t>(column)];
    const auto* pattern = v.get_if<std::string>();
    if (pattern == nullptr || view.htype() != static_cast<std::uint8_t>(morvenic_core::htype::class_label) ||
        !has_wildcard(*pattern))
        throw parser_error("The expression can't be treated as regex");
    const auto names = ctx.class_names.find(view.name());
    const std::vector<std::int32_t> positions =
        names == ctx.class_names.end() ? std::vector<std::int32_t>{} : matching_classes(*pattern, names->second);
    if (positions.empty())
        throw parser_error("The expression can't be treated as regex");
    // A class's position in the name list is its label value. The set sorts the values and merges
    // duplicates, which do arise for bool: positions 1 and 2 both become true.
    std::set<T> set;
    for (const std::int32_t k : positions) {
        if constexpr (std::is_same_v<T, bool>)
            set.insert(k != 0);
        else
            set.insert(static_cast<T>(k));
    }
    return per_sample(contains_any<T>{std::vector<T>(set.begin(), set.end()), column}, call, std::move(type));
}

array_functor specialised_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    const query_core::expr& x = arguments.at(0);
    const query_core::expr& v = arguments.at(1);
    // The column is found from x without its subscripts, while json_path below gets the whole of
    // x.
    const std::int32_t column = parsing_helpers::find_column(query_core::subscript_base(x), ctx);
    const auto& view = *ctx.columns[static_cast<std::size_t>(column)];
    nd::type type(nd::dtype::boolean, parsing_helpers::column_type(view).shape());
    // Decided by htype before the dtype is looked at, so a JSON column never reaches the switch.
    if (view.htype() == static_cast<std::uint8_t>(morvenic_core::htype::json))
        return per_sample(contains_json{parsing_helpers::json_path(x), parsing_helpers::json_literal(v), column}, call,
                          std::move(type));
    // The dtype picks the C++ type in which labels are both stored and read from the rows; the
    // three narrow float kinds share float, and int128 uses std::int64_t.
    switch (parsing_helpers::column_dtype(view)) {
    case nd::dtype::boolean:
        return class_label_form<bool>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint8:
        return class_label_form<std::uint8_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint16:
        return class_label_form<std::uint16_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint32:
        return class_label_form<std::uint32_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint64:
        return class_label_form<std::uint64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int8:
        return class_label_form<std::int8_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int16:
        return class_label_form<std::int16_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int32:
        return class_label_form<std::int32_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int64:
        return class_label_form<std::int64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::float32:
    case nd::dtype::float16:
    case nd::dtype::bfloat16:
        return class_label_form<float>(call, v, column, ctx, std::move(type));
    case nd::dtype::float64:
        return class_label_form<double>(call, v, column, ctx, std::move(type));
    case nd::dtype::int128:
        return class_label_form<std::int64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::str:
        throw nd::non_numeric_dtype("str");
    case nd::dtype::object:
        throw nd::non_numeric_dtype("object");
    case nd::dtype::bytes:
        throw nd::non_numeric_dtype("bytes");
    default:
        throw nd::unknown_dtype();
    }
}

struct contains_row {
    nd::array operator()(nd::array a, nd::array b) const { return nd::array(nd::contains(a, b)); }
};

// Row i: nd::contains(row i of x, row i of v), computed when read.
array_functor element_wise_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    array_functor x = parsing_helpers::generate_functor(arguments.at(0), ctx);
    array_functor v = parsing_helpers::generate_functor(arguments.at(1), ctx);
    // Read before x is moved into the lambda below, after which its type could no longer be relied
    // on.
    const nd::type type(nd::dtype::boolean, x.type().shape());
    return parsing_helpers::range_functor(
        [x = std::move(x), v = std::move(v)](morvenic_core::sample_range range, const query_core::data_map& data,
                                             std::int64_t k) {
            // Both sides are read with the same range, data and k, so that row i of one meets row
            // i of the other.
            nd::array b = v(range, data, k);
            nd::array a = x(range, data, k);
            return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), contains_row{});
        },
        query_core::expr(call), type, morvenic_core::htype::generic, false);
}

} // namespace

array_functor contains_(const query_core::function_expr& call, parsing_context& ctx)
{
    (void)query_core::function_arguments(call);
    // Covers only the building of the functor. An error raised later, while a specialised functor
    // reads a row, does not lead to the element-wise form. Exceptions of other kinds, such as
    // std::bad_alloc, pass through.
    try {
        return specialised_contains(call, ctx);
    } catch (const base::exception&) {
        // The specialised forms do not apply; the element-wise form does.
    }
    return element_wise_contains(call, ctx);
}

} // namespace functions_parser
} // namespace sqx::impl
