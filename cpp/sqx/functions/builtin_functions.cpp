/*
 * Builds the table that binds SQL function names to factories and argument counts. A factory takes
 * the parsed call and the parsing context and returns the functor that computes the rows. Many
 * entries lift an nd kernel through a transform builder, some with an added rule that declares the
 * dtype or shape of the result before any row is read. SHAPE and SAMPLE_INFO are compiled here
 * instead: they find a column in the context, record it as the current one and end in the same
 * column read.
 */
#include "sqx/functions/builtin_functions.hpp"

#include <vector>

#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kernels/unary_functions.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/reductions/reductions.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "query_core/expr_text.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/functions/builtin_factories.hpp"
#include "sqx/functions/transform_builders.hpp"

namespace sqx::impl {
namespace {

using array_functor = query_core::generic_functor<nd::array>;

// The dtypes of the rows of the functions whose rows are not in their
// argument's dtype.
// Texts and other values without a number form keep their dtype: their
// rows fail when read, as before.
bool has_numbers(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

// Ignores the argument's dtype: the three norms declare float32 whatever they read.
nd::dtype float32_rows(nd::dtype)
{
    return nd::dtype::float32;
}
nd::dtype float64_rows(nd::dtype)
{
    return nd::dtype::float64;
}
nd::dtype square_root_rows(nd::dtype d)
{
    // The has_numbers test comes first so that the division rule is asked only about dtypes with a
    // number form.
    return has_numbers(d) ? nd::division_result_dtype(d) : d;
}
nd::dtype float32_pair_rows(nd::dtype, nd::dtype)
{
    return nd::dtype::float32;
}
nd::dtype uint16_pair_rows(nd::dtype, nd::dtype)
{
    return nd::dtype::uint16;
}

// A cosine divides the dot product, in the promoted dtype, by a float32 norm
// product.
nd::dtype cosine_rows(nd::dtype a, nd::dtype b)
{
    // The two arguments are promoted first and the result is promoted again with float32,
    // following the kernel's dot product and norm product. A pair without a number form returns
    // before the second step.
    const nd::dtype promoted = nd::promoted_dtype(a, b);
    if (!has_numbers(promoted)) {
        return promoted;
    }
    return nd::division_result_dtype(nd::promoted_dtype(promoted, nd::dtype::float32));
}

// Reads the rows of a range from the batch column at `position`: one strided
// view per range, no per-row work.
array_functor column_read(const query_core::function_expr& call, const parsing_context& context, std::int32_t position)
{
    // The column is consulted here only for its type and htype. The functor captures just the
    // position and reads the batch with it, so batch columns must stand in the same order as
    // context.columns.
    const auto& column = *context.columns[static_cast<std::size_t>(position)];
    const auto type = column.type();
    return array_functor::range_functor(
        [position](morvenic_core::sample_range range) {
            // The range is taken by value, so its indices can be moved into the strided view
            // without touching the caller's.
            return nd::stride(range.batch->columns[static_cast<std::size_t>(position)].data, std::move(range.indices));
        },
        query_core::expr(call), type.element_type(), static_cast<morvenic_core::htype>(column.htype()), true);
}

array_functor sample_info_function(const query_core::function_expr& call, parsing_context& context)
{
    const std::int32_t position = parsing_helpers::find_column(query_core::expr(call), context);
    context.current_column = position;
    return column_read(call, context, position);
}

array_functor shape_function(const query_core::function_expr& call, parsing_context& context)
{
    // The argument must be a plain column expression; anything else, such as a literal, is refused
    // with its text in the message.
    const auto& argument = query_core::function_arguments(call).at(0);
    const auto* column = argument.get_if<query_core::column_expr>();
    if (column == nullptr) {
        throw parser_error("Function \"SHAPE\" requires tensor name, got: " + query_core::expr_to_text(argument));
    }
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
        // The search goes by dynamic type as well as name, because an ordinary column of the same
        // name must not be taken for the shape column. The first match wins, and the table
        // qualifier is not compared.
        const auto* shape = dynamic_cast<const shape_tensor*>(context.columns[i].get());
        if (shape != nullptr && shape->name() == column->name) {
            context.current_column = static_cast<std::int32_t>(i);
            return column_read(call, context, static_cast<std::int32_t>(i));
        }
    }
    // The qualifier serves the message alone: SHAPE(t.images) reports t.images, and SHAPE(images)
    // reports images.
    throw tensor_does_not_exist(column->table.empty() ? column->name : column->table + "." + column->name);
}

// The row shapes of the functions that combine two rows into one value, or
// (a matrix product) into the first's leading and the second's trailing
// extents. A shape left open keeps the first argument's, as rows of any
// shape may come.
icm::shape scalar_pair_rows(const icm::shape&, const icm::shape&)
{
    return icm::shape();
}
icm::shape dot_rows(const icm::shape& a, const icm::shape& b)
{
    if (a.is_dynamic() || b.is_dynamic()) {
        return a;
    }
    // This also guards the iterator arithmetic below, which needs at least one extent on both
    // sides.
    if (a.empty() || b.empty()) {
        return icm::shape();
    }
    // Drops the last extent of a and the first of b: (3, 4) with (4, 5) gives (3, 5), and (2, 3,
    // 4) with (4) gives (2, 3). Two vectors leave no extents. The dropped extents are not compared
    // here.
    std::vector<std::int64_t> extents(a.begin(), a.end() - 1);
    extents.insert(extents.end(), b.begin() + 1, b.end());
    return icm::shape::from_extents(extents.data(), extents.size());
}

// The parameter type is taken from the field itself, so plain functions and builder results both
// convert to what global_function stores.
global_function entry(decltype(global_function::factory) factory, std::int32_t arity)
{
    return global_function{std::move(factory), arity};
}

} // namespace

builtin_function_table::table make_builtin_functions()
{
    using namespace functions_parser;
    // For functions whose argument count is not one fixed number, such as ALL with its optional
    // axis or SUM_WEIGHT with its list of weighted conditions.
    constexpr std::int32_t any = global_function::any_arity;
    builtin_function_table::table t;
    t.emplace("CONTAINS", entry(contains_, 2));
    t.emplace("KEYS", entry(keys_, 1));
    t.emplace("RANDOM", entry(random_, 0));
    t.emplace("ROW_NUMBER", entry(row_number_, 0));
    t.emplace("SHAPE", entry(shape_function, 1));
    t.emplace("SAMPLE_INFO", entry(sample_info_function, 1));
    t.emplace("ALL_STRICT", entry(create_boolean_unary_transform_function(&all_strict), 1));
    t.emplace("ALL", entry(create_boolean_binary_transform_with_one_optional_arg(&all_of), any));
    t.emplace("ANY", entry(create_boolean_binary_transform_with_one_optional_arg(&any_of), any));
    t.emplace("NONZERO", entry(nonzero_, 1));
    t.emplace("LOGICAL_AND", entry(create_boolean_binary_transform_function(&nd::logical_and), 2));
    t.emplace("LOGICAL_OR", entry(create_boolean_binary_transform_function(&nd::logical_or), 2));
    // No dtype rule is passed for the extremes, unlike the norms below, whose rows are declared
    // float32.
    t.emplace("AMIN", entry(create_reduction_function(&nd::amin), 1));
    t.emplace("AMAX", entry(create_reduction_function(&nd::amax), 1));
    t.emplace("L1_NORM", entry(create_reduction_function(&nd::l1_norm, &float32_rows), 1));
    t.emplace("L2_NORM", entry(create_reduction_function(&nd::l2_norm, &float32_rows), 1));
    t.emplace("LINF_NORM", entry(create_reduction_function(&nd::linf_norm, &float32_rows), 1));
    t.emplace("SUM", entry(create_reduction_function(&nd::sum), 1));
    t.emplace("PROD", entry(create_reduction_function(&nd::prod), 1));
    t.emplace("ABS", entry(create_unary_transform_function(&nd::abs), 1));
    // The rule has to agree with what the kernel returns, since it declares the dtype ahead of the
    // rows.
    t.emplace("SQRT", entry(create_unary_transform_function(&nd::sqrt, &square_root_rows), 1));
    t.emplace(
        "COSINE_SIMILARITY",
        entry(create_shaped_binary_transform_function(&nd::cosine_similarity, &scalar_pair_rows, &cosine_rows), 2));
    t.emplace("HAMMING_DISTANCE", entry(create_binary_transform_function(&nd::hamming_distance, &uint16_pair_rows), 2));
    t.emplace("MAXSIM",
              entry(create_shaped_binary_transform_function(&nd::maxsim, &scalar_pair_rows, &float32_pair_rows), 2));
    // Registered with the same kernel and rules as COSINE_SIMILARITY, so a change to either rule
    // function affects both names.
    t.emplace(
        "MMR_SIMILARITY",
        entry(create_shaped_binary_transform_function(&nd::cosine_similarity, &scalar_pair_rows, &cosine_rows), 2));
    t.emplace("BM25_SIMILARITY", entry(create_refusing_bm25_function(), 2));
    // Takes a shape rule but no dtype rule, unlike the similarity functions above.
    t.emplace("DOT", entry(create_shaped_binary_transform_function(&nd::dot, &dot_rows), 2));
    t.emplace("SUM_WEIGHT", entry(sum_weight_, any));
    t.emplace("MAX_WEIGHT", entry(max_weight_, any));
    // Declared float64 for any argument dtype, whereas SUM and PROD are given no such rule.
    t.emplace("AVG", entry(create_reduction_function(&nd::avg, &float64_rows), 1));
    return t;
}

} // namespace sqx::impl
