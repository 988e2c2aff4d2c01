#include "sqx/functions/transform_builders.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/null_of_type.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/constant_number.hpp"
#include "query_core/expr_text.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"

namespace sqx::impl::functions_parser {
namespace {

using parsing_helpers::array_functor;
using parsing_helpers::generate_functor;
using parsing_helpers::range_functor;
using query_core::data_map;

const query_core::expr& argument(const query_core::function_expr& call, std::size_t i)
{
    return query_core::function_arguments(call).at(i);
}

nd::type with_dtype(const nd::type& t, nd::dtype d)
{
    return nd::type(d, t.shape());
}

// A reduction declares scalar rows: a reader that sizes its result from the
// declared row shape would otherwise expect the argument's row shape and
// find one value per row.
nd::type scalar_rows(nd::dtype d)
{
    return nd::type(d, icm::shape());
}

// Row i of the result: f(row i). A plain function pointer is stateless, so
// the lazy array keeps only its source and the pointer.
struct unary_row {
    unary_function f;
    nd::array operator()(nd::array row) const { return f(std::move(row)); }
};

// Row i of a reduction: f over the values of row i. A missing row (of a
// nullable column, or the missing side of an outer join) has no values: it
// reduces to a missing value of the declared result type, not to the
// reduction of an empty array. A row that holds missing values (a group over
// rows of a nullable column, or over the missing side of an outer join)
// cannot be evaluated as one array: it is reduced over its values that are
// present, as SQL's aggregates skip NULL, and a row of missing values only
// reduces to a missing value. Rows without missing values are reduced as
// they are, without looking at their elements.
struct reduction_row {
    unary_function f;
    nd::array missing;
    nd::array operator()(nd::array row) const
    {
        if (row.is_null() || row.is_null_value()) {
            return missing.is_null() ? nd::impl::make_none_array(0, row.dtype()) : missing;
        }
        if (!row.is_dynamic()) {
            return f(std::move(row));
        }
        try {
            return f(row);
        } catch (const nd::invalid_dynamic_eval&) {
        }
        icm::vector<nd::array> present;
        bool missing = false;
        const std::uint64_t n = row.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            nd::array value = row[i];
            if (value.is_null() || value.is_null_value()) {
                missing = true;
            } else {
                present.push_back(std::move(value));
            }
        }
        if (!missing) {
            // The row fails for another reason: let it fail with its error.
            return f(std::move(row));
        }
        if (present.empty()) {
            return nd::impl::make_none_array(0, row.dtype());
        }
        return f(nd::impl::make_dynamic_array(std::move(present)));
    }
};

bool is_missing_row(const nd::array& row) noexcept
{
    return row.is_null() || row.is_null_value();
}

// Row i of a similarity or distance: f(row i of a, row i of b). A missing row
// of either operand (a nullable column's, or the missing side of an outer
// join) has no value to compare: the result row is missing too, the null
// value of the declared result type, so that it reads as None, selects
// nothing under a test and orders where missing keys order.
struct binary_row {
    binary_function f;
    nd::array missing;
    nd::array operator()(nd::array a, nd::array b) const
    {
        if (is_missing_row(a) || is_missing_row(b)) {
            return missing;
        }
        return f(std::move(a), std::move(b));
    }
};

struct boolean_row {
    boolean_unary_function f;
    nd::array operator()(nd::array row) const { return nd::array(f(row)); }
};

struct optional_row {
    optional_argument_function f;
    std::optional<std::int32_t> value;
    nd::array operator()(nd::array row) const { return f(row, value); }
};

struct bm25_row {
    nd::array operator()(nd::array, nd::array) const
    {
        throw parser_error("BM25_SIMILARITY cannot be used without index.");
    }
};

template <typename Row>
factory binary_factory(Row row, binary_result_dtype result = nullptr, binary_result_shape shape = nullptr)
{
    return [row, result, shape](const query_core::function_expr& call, parsing_context& ctx) -> array_functor {
        array_functor first = generate_functor(argument(call, 0), ctx);
        array_functor second = generate_functor(argument(call, 1), ctx);
        const nd::dtype d = result != nullptr ? result(first.dtype(), second.dtype())
                                              : nd::promoted_dtype(first.dtype(), second.dtype());
        const nd::type type = shape != nullptr ? nd::type(d, shape(first.type().shape(), second.type().shape()))
                                               : with_dtype(first.type(), d);
        Row typed_row = row;
        if constexpr (std::is_same_v<Row, binary_row>) {
            typed_row.missing = nd::make_null_array(type);
        }
        return range_functor(
            [row = std::move(typed_row), first = std::move(first),
             second = std::move(second)](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
                nd::array b = second(range, data, k);
                nd::array a = first(range, data, k);
                return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), row);
            },
            query_core::expr(call), type, morvenic_core::htype::generic, false);
    };
}

// One argument, transformed row by row by `row`; the declared type is the
// argument's (scalar rows for a reduction), with the dtype `result` gives
// when it is given.
template <typename Row>
factory unary_factory(Row row, unary_result_dtype result, bool reduces = false)
{
    return [row, result, reduces](const query_core::function_expr& call, parsing_context& ctx) -> array_functor {
        array_functor x = generate_functor(argument(call, 0), ctx);
        const nd::dtype d = result != nullptr ? result(x.dtype()) : x.dtype();
        const nd::type type = reduces ? scalar_rows(d) : with_dtype(x.type(), d);
        const auto htype = x.htype();
        Row typed_row = row;
        if constexpr (std::is_same_v<Row, reduction_row>) {
            typed_row.missing = nd::make_null_array(type);
        }
        return range_functor(
            [row = std::move(typed_row), x = std::move(x)](morvenic_core::sample_range range, const data_map& data,
                                                           std::int64_t k) {
                return nd::impl::make_dynamic_transformed_array(x(range, data, k), row);
            },
            query_core::expr(call), type, htype, false);
    };
}

} // namespace

factory create_unary_transform_function(unary_function f, unary_result_dtype result)
{
    return unary_factory(unary_row{f}, result);
}

factory create_reduction_function(unary_function f, unary_result_dtype result)
{
    return unary_factory(reduction_row{f, {}}, result, true);
}

factory create_binary_transform_function(binary_function f, binary_result_dtype result)
{
    return binary_factory(binary_row{f, {}}, result);
}

factory create_shaped_binary_transform_function(binary_function f, binary_result_shape shape,
                                                binary_result_dtype result)
{
    return binary_factory(binary_row{f, {}}, result, shape);
}

factory create_refusing_bm25_function()
{
    return binary_factory(bm25_row{});
}

factory create_boolean_unary_transform_function(boolean_unary_function f)
{
    return [f](const query_core::function_expr& call, parsing_context& ctx) -> array_functor {
        array_functor x = generate_functor(argument(call, 0), ctx);
        const nd::type type = with_dtype(x.type(), nd::dtype::boolean);
        return range_functor(
            [f, x = std::move(x)](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
                return nd::impl::make_dynamic_transformed_array(x(range, data, k), boolean_row{f});
            },
            query_core::expr(call), type, morvenic_core::htype::generic, false);
    };
}

factory create_boolean_binary_transform_function(binary_function f)
{
    return [f](const query_core::function_expr& call, parsing_context& ctx) -> array_functor {
        array_functor first = generate_functor(argument(call, 0), ctx);
        array_functor second = generate_functor(argument(call, 1), ctx);
        const nd::type type = with_dtype(first.type(), nd::dtype::boolean);
        return range_functor(
            [f, first = std::move(first), second = std::move(second)](morvenic_core::sample_range range,
                                                                      const data_map& data, std::int64_t k) {
                nd::array b = second(range, data, k);
                nd::array a = first(range, data, k);
                return f(std::move(a), std::move(b));
            },
            query_core::expr(call), type, morvenic_core::htype::generic, false);
    };
}

factory create_boolean_binary_transform_with_one_optional_arg(optional_argument_function f)
{
    return [f](const query_core::function_expr& call, parsing_context& ctx) -> array_functor {
        const auto& arguments = query_core::function_arguments(call);
        (void)arguments.at(0);
        if (arguments.size() > 2) {
            throw parser_error("Function \"" + query_core::expr_to_text(query_core::expr(call)) +
                               "\" requires maximum 2 arguments, got: " + std::to_string(arguments.size()));
        }
        std::optional<std::int32_t> value;
        if (arguments.size() == 2) {
            value = static_cast<std::int32_t>(query_core::constant_number<std::int64_t>(arguments[1]));
        }
        array_functor x = generate_functor(arguments[0], ctx);
        const nd::type type = with_dtype(x.type(), nd::dtype::boolean);
        return range_functor(
            [row = optional_row{f, value}, x = std::move(x)](morvenic_core::sample_range range, const data_map& data,
                                                             std::int64_t k) {
                return nd::impl::make_dynamic_transformed_array(x(range, data, k), row);
            },
            query_core::expr(call), type, morvenic_core::htype::generic, false);
    };
}

} // namespace sqx::impl::functions_parser
