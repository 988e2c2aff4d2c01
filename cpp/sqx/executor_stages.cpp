#include <exception>
#include <utility>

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
    impl::collect_statement_references(*statement, options_.group_by_enabled == 1, options_.ungroup_enabled == 1,
                                       references);
    auto context = impl::create_parsing_context(t, references, parameters, options_);
    // The plan stage: caches limited, statement compiled, execution context
    // started. The limits are held by the stages that follow and given back
    // by the selection stage, or by their last holder when a later stage
    // fails and drops them.
    return std::move(context).then(
        [self = shared_from_this(), t = std::move(t), statement](parsing_context ctx) {
            auto limits = impl::cache_limits::limit(t, impl::total_row_count(t));
            query_core::statement compiled = impl::compile_statement(*statement, ctx);
            auto tables = impl::select_execution_context(compiled, ctx, t);
            impl::selection_input input{self->statement_owner(), self->options(), std::move(compiled),
                                        std::move(limits), ctx.parameters};
            return std::move(tables).then(
                [input = std::move(input)](icm::vector<table> per_row) {
                    return impl::select_columns(input, std::move(per_row));
                },
                main_queue());
        },
        main_queue());
}

async::promise<view_ptr> executor::combine_statement_results(view_list row, const statement_list& statements,
                                                             const nd::array& parameter_row)
{
    static_cast<void>(parameter_row);
    if (row.size() == 1) {
        stamp_query_text(row.front(), query_text_);
        return async::make_fulfilled_promise(std::move(row.front()));
    }
    static_cast<void>(statements);
    return async::make_error_promise<view_ptr>(
        std::make_exception_ptr(exception("UNION, INTERSECT and EXCEPT are not supported yet.")));
}

} // namespace sqx
