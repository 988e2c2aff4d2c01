#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "sqx/cache_limits.hpp"
#include "sqx/compile_statement.hpp"
#include "sqx/create_parsing_context.hpp"
#include "sqx/executor.hpp"
#include "sqx/exception.hpp"
#include "sqx/strategy_selection.hpp"
#include "sqx/select_columns.hpp"
#include "sqx/set_operations.hpp"
#include "sqx/set_ordering.hpp"
#include "sqx/statement_reference_collection.hpp"

namespace sqx {
namespace {

using async::targets::main_queue;

} // namespace

void stamp_query_text(const view_ptr& view, const std::string& text)
{
    if (text.empty() || !view) {
        return;
    }
    if (auto* chained = dynamic_cast<heimdall_common::chained_dataset_view*>(view.get())) {
        chained->set_query_string(text);
    } else if (auto* multiple = dynamic_cast<heimdall_common::multiple_chained_dataset*>(view.get())) {
        multiple->set_query_string(text);
    }
}

async::promise<view_list> executor::statement_stage(table t, const hsql::SelectStatement* statement,
                                                    const nd::array& parameters)
{
    impl::statement_references references;
    // The WHERE and ORDER BY expressions converted here are compiled as
    // they are: one conversion of each per run.
    impl::converted_clauses converted;
    impl::collect_converted_statement_references(*statement, options_.group_by_enabled == 1,
                                                 options_.ungroup_enabled == 1, references, converted);
    auto context = impl::create_parsing_context(t, references, parameters, options_);
    return std::move(context).then(
        [self = shared_from_this(), t = std::move(t), statement, converted = std::move(converted)](
            parsing_context ctx) { return self->plan_statement(ctx, t, statement, converted); },
        main_queue());
}

async::promise<view_list> executor::plan_statement(parsing_context& ctx, const table& t,
                                                   const hsql::SelectStatement* statement,
                                                   const impl::converted_clauses& converted)
{
    // The limits are held by the stages that follow and given back by the
    // selection stage, or by their last holder when a later stage fails and
    // drops them.
    auto limits = impl::cache_limits::limit(t, impl::total_row_count(t));
    // One compiled statement, shared by the output step and the selection.
    auto compiled = std::make_shared<const query_core::statement>(impl::compile_statement(*statement, ctx, converted));
    auto tables = impl::select_execution_context(compiled, ctx, t, impl::default_data_flow());
    impl::selection_input input{statement_owner(), options(), std::move(compiled), std::move(limits), ctx.parameters};
    return std::move(tables).then(
        [input = std::move(input)](icm::vector<table> per_row) { return select_stage(input, std::move(per_row)); },
        main_queue());
}

async::promise<view_list> executor::select_stage(const impl::selection_input& input, icm::vector<table> per_row)
{
    return impl::select_columns(input, std::move(per_row));
}

async::promise<view_ptr> executor::combine_statement_results(view_list row, const statement_list& statements,
                                                             const nd::array& parameter_row)
{
    // The set operations fold left to right: the result so far is the left
    // operand of the next statement's operation.
    async::promise<view_ptr> folded = async::make_fulfilled_promise(std::move(row.front()));
    const sqx::set_order_function order = [self = shared_from_this()](view_ptr result,
                                                                      const hsql::SetOperationClause& operation,
                                                                      const nd::array& parameters) {
        return impl::order_set_result(std::move(result), operation, parameters, self->options(),
                                      self->statement_owner());
    };
    // A member's LIMIT and ORDER BY are written after the member's own set
    // operations, so they close the step that folds the last statement of
    // that chain (the whole rest of the query for `a UNION b UNION c ORDER
    // BY x`), after the clauses written inside it: walking the members from
    // the last one, each is appended to the list of the step its chain ends
    // with, which leaves every list innermost first.
    const std::size_t steps = std::min(row.size(), statements.size());
    std::vector<closing_operations> closing(steps);
    for (std::size_t k = steps; k-- > 1;) {
        closing[std::min(statements[k].last, steps - 1)].push_back(statements[k].set_operation);
    }
    for (std::size_t k = 1; k < steps; ++k) {
        const hsql::SetOperationClause* operation = statements[k].set_operation;
        folded = std::move(folded).then(
            [right = std::move(row[k]), operation, closes = std::move(closing[k]), parameter_row,
             order](view_ptr left) {
                return apply_set_operation(std::move(left), right, *operation, closes, parameter_row, order);
            },
            main_queue());
    }
    return std::move(folded).then(
        [text = query_text_](view_ptr result) {
            stamp_query_text(result, text);
            return result;
        },
        main_queue());
}

} // namespace sqx
