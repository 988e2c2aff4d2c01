/*
 * Resolves calls to two SQL functions into functors that read a single batch column. Each handler
 * turns its call into an index into `context.columns`, records it as `context.current_column`, and
 * hands it to `column_read`. That index must also fit the batch's own columns, because the functor
 * uses it again when it runs.
 */
#include "sqx/builtin_functions.hpp"

#include "nd/strided_single.hpp"
#include "query_core/expr_text.hpp"
#include "sqx/exception.hpp"
#include "sqx/parsing_helpers.hpp"
#include "sqx/virtual_columns.hpp"

namespace sqx::impl {
namespace {

using array_functor = query_core::generic_functor<nd::array>;

// Reads the rows of a range from the batch column at `position`: one strided
// view per range, no per-row work.
array_functor column_read(const query_core::function_expr& call, const parsing_context& context,
                          std::int32_t position)
{
    const auto& column = *context.columns[static_cast<std::size_t>(position)];
    const auto type = column.type();
    // The lambda captures the index alone, so running it needs neither `context` nor `column`; the
    // batch comes from the range.
    return array_functor::range_functor(
        [position](morvenic_core::sample_range range) {
            return nd::stride(range.batch->columns[static_cast<std::size_t>(position)].data,
                              std::move(range.indices));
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
    const auto& argument = query_core::function_arguments(call).at(0);
    const auto* column = argument.get_if<query_core::column_expr>();
    if (column == nullptr) {
        throw parser_error("Function \"SHAPE\" requires tensor name, got: " + query_core::expr_to_text(argument));
    }
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
        // The cast gives null for a column of another type, so one that merely shares the name is
        // passed over. The first match wins, and `current_column` stays untouched when there is
        // none.
        const auto* shape = dynamic_cast<const shape_tensor*>(context.columns[i].get());
        if (shape != nullptr && shape->name() == column->name) {
            context.current_column = static_cast<std::int32_t>(i);
            return column_read(call, context, static_cast<std::int32_t>(i));
        }
    }
    // Table `t` and name `x` are reported as `t.x`, an unqualified `x` as `x`.
    throw tensor_does_not_exist(column->table.empty() ? column->name : column->table + "." + column->name);
}

} // namespace

global_functions_registry::table builtin_functions()
{
    global_functions_registry::table entries;
    entries.emplace("SHAPE", global_function{shape_function, 1});
    entries.emplace("SAMPLE_INFO", global_function{sample_info_function, 1});
    return entries;
}

} // namespace sqx::impl
