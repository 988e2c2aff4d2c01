#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_reference_collection.hpp"
#include "sqx/executor/cache_limits.hpp"
#include "sqx/executor/clause_filters.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/select_columns.hpp"
#include "sqx/executor/set_operations.hpp"
#include "sqx/executor/set_ordering.hpp"
#include "sqx/strategies/strategy_selection.hpp"

namespace sqx {
namespace {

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
                                                    const nd::array& parameters,
                                                    std::shared_ptr<const std::atomic<bool>> run_cancelled)
{
    // The source may settle after the cancel: no column of it is read then.
    if (run_was_cancelled(run_cancelled)) {
        return cancelled_run_stage<view_list>();
    }
    impl::statement_references references;
    // The WHERE and ORDER BY expressions converted here are compiled as
    // they are: one conversion of each per run.
    impl::converted_clauses converted;
    impl::collect_converted_statement_references(*statement, options_.group_by_enabled == 1,
                                                 options_.ungroup_enabled == 1, references, converted);
    auto context = impl::create_parsing_context(t, references, parameters, options_);
    return std::move(context).then(
        [self = shared_from_this(), t = std::move(t), statement, converted = std::move(converted),
         run_cancelled = std::move(run_cancelled)](parsing_context ctx) {
            ctx.run_cancelled = run_cancelled;
            return self->plan_statement(ctx, t, statement, converted);
        },
        impl::evaluation_target());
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
    auto statement_form = impl::compile_statement(*statement, ctx, converted);
    // A clause the engine does not carry out is refused, never left out.
    if (statement->expand != nullptr) {
        throw parser_error("EXPAND BY is not supported.");
    }
    if (statement->with != nullptr && !statement->with->empty()) {
        throw parser_error("WITH is not supported.");
    }
    if (statement->locking != nullptr && !statement->locking->empty()) {
        throw parser_error("Locking clauses (FOR UPDATE, FOR SHARE) are not supported.");
    }
    // HAVING and DISTINCT are applied here, after the strategies.
    const hsql::Expr* having = statement->group_by != nullptr ? statement->group_by->having : nullptr;
    if (having != nullptr && statement_form.group_by.empty()) {
        throw parser_error("HAVING needs GROUP BY: it filters the groups.");
    }
    const bool distinct = statement->distinct != nullptr;
    if (distinct && statement->distinct->on != nullptr) {
        throw parser_error("DISTINCT ON is not supported.");
    }
    // OFFSET and LIMIT count the distinct rows: the rows are selected whole
    // and cut after DISTINCT. (With GROUP BY a LIMIT counts the rows grouped
    // and keeps its place.)
    const bool window_after_distinct = distinct && statement_form.group_by.empty() &&
                                       (statement_form.offset != 0 || statement_form.limit != query_core::no_limit);
    const std::int64_t offset = statement_form.offset;
    const std::int64_t limit = statement_form.limit;
    if (window_after_distinct) {
        statement_form.offset = 0;
        statement_form.limit = query_core::no_limit;
    }
    auto compiled = std::make_shared<const query_core::statement>(std::move(statement_form));
    auto tables = impl::select_execution_context(compiled, ctx, t, impl::default_data_flow());
    if (having != nullptr) {
        // The condition over the grouped rows, as a WHERE over the groups.
        tables = std::move(tables).then(
            [having, parameters = ctx.parameters, options = options(),
             run_cancelled = ctx.run_cancelled](icm::vector<table> per_row) {
                return impl::filter_tables(having, std::move(per_row), parameters, options, run_cancelled);
            },
            impl::evaluation_target());
    }
    impl::selection_input input{.owner = statement_owner(),
                                .options = options(),
                                .statement = std::move(compiled),
                                .limits = std::move(limits),
                                .parameters = ctx.parameters,
                                .run_cancelled = ctx.run_cancelled};
    auto views = std::move(tables).then(
        [input = std::move(input)](icm::vector<table> per_row) { return select_stage(input, std::move(per_row)); },
        impl::evaluation_target());
    if (!distinct) {
        return views;
    }
    return std::move(views).then(
        [window = impl::distinct_window{window_after_distinct, offset, limit}, run_cancelled = ctx.run_cancelled](
            view_list selected) { return impl::distinct_views(std::move(selected), window, run_cancelled); },
        impl::evaluation_target());
}

async::promise<view_list> executor::select_stage(const impl::selection_input& input, icm::vector<table> per_row)
{
    return impl::select_columns(input, std::move(per_row));
}

namespace {

struct fold_group;

// One set operation of a fold: the statement `head` on its right, or, when
// that statement was written in parentheses with set operations of its own,
// the group they make; the operation's kind, and the clauses whose LIMIT
// and ORDER BY close the step.
struct fold_step {
    std::size_t head = 0;
    const hsql::SetOperationClause* operation = nullptr;
    closing_operations closing;
    std::shared_ptr<const fold_group> group;
};

// A statement and the set operations folded onto its result, left to
// right.
struct fold_group {
    std::size_t head = 0;
    std::vector<fold_step> steps;
};

// The group of the statements at [first, end) of the walk, whose first is
// the group's head. Each member after it is one operand: a statement, or a
// parenthesised statement with set operations of its own together with
// everything its own walk reached (a group of its own). A member's LIMIT and
// ORDER BY are written after the member's own set operations, so they close
// the step that folds the last statement of that chain (the whole rest of
// the query for `a UNION b UNION c ORDER BY x`), after the clauses written
// inside it: walking the members from the last one, each is appended to the
// list of the step its chain ends in, which leaves every list innermost
// first.
std::shared_ptr<const fold_group> plan_group(const executor::statement_list& statements, std::size_t first,
                                             std::size_t end)
{
    auto group = std::make_shared<fold_group>();
    group->head = first;
    std::vector<std::size_t> ends;
    for (std::size_t k = first + 1; k < end;) {
        const auto& entry = statements[k];
        const bool grouped = entry.statement != nullptr && entry.statement->parenthesized && entry.last > k;
        const std::size_t after = grouped ? std::min(entry.last + 1, end) : k + 1;
        fold_step step;
        step.head = k;
        step.operation = entry.set_operation;
        if (grouped) {
            step.group = plan_group(statements, k, after);
        }
        group->steps.push_back(std::move(step));
        ends.push_back(after);
        k = after;
    }
    const auto step_holding = [&](std::size_t index) {
        const auto found = std::upper_bound(ends.begin(), ends.end(), index);
        return found == ends.end() ? ends.size() - 1 : static_cast<std::size_t>(found - ends.begin());
    };
    for (std::size_t s = group->steps.size(); s-- > 0;) {
        const std::size_t head = group->steps[s].head;
        group->steps[step_holding(std::min(statements[head].last, end - 1))].closing.push_back(
            statements[head].set_operation);
    }
    return group;
}

// The group's result: its head's view with every step folded on, each
// step's right operand folded first when it is a group.
async::promise<view_ptr> fold_results(std::shared_ptr<const fold_group> group, std::shared_ptr<const view_list> views,
                                      nd::array parameter_row, sqx::set_order_function order)
{
    async::promise<view_ptr> folded = async::make_fulfilled_promise(view_ptr((*views)[group->head]));
    for (std::size_t s = 0; s < group->steps.size(); ++s) {
        folded = std::move(folded).then(
            [group, s, views, parameter_row, order](view_ptr left) {
                const fold_step& step = group->steps[s];
                auto right = step.group ? fold_results(step.group, views, parameter_row, order)
                                        : async::make_fulfilled_promise(view_ptr((*views)[step.head]));
                return std::move(right).then(
                    [group, s, left = std::move(left), parameter_row, order](view_ptr right_view) {
                        const fold_step& at = group->steps[s];
                        // After the first step the left operand is the result
                        // of set operations, as a group is on the right.
                        const operand_forms forms{s > 0, at.group != nullptr};
                        return apply_set_operation(left, std::move(right_view), *at.operation, at.closing, forms,
                                                   parameter_row, order);
                    },
                    impl::evaluation_target());
            },
            impl::evaluation_target());
    }
    return folded;
}

} // namespace

async::promise<view_ptr> executor::combine_statement_results(view_list row, const statement_list& statements,
                                                             const nd::array& parameter_row)
{
    const sqx::set_order_function order = [self = shared_from_this()](view_ptr result,
                                                                      const hsql::SetOperationClause& operation,
                                                                      const nd::array& parameters) {
        return impl::order_set_result(std::move(result), operation, parameters, self->options(),
                                      self->statement_owner());
    };
    // The set operations fold left to right: the result so far is the left
    // operand of the next operation. Parentheses group: a parenthesised
    // member with set operations of its own is folded first and is one
    // operand.
    const std::size_t steps = std::min(row.size(), statements.size());
    async::promise<view_ptr> folded =
        steps <= 1 ? async::make_fulfilled_promise(std::move(row.front()))
                   : fold_results(plan_group(statements, 0, steps), std::make_shared<const view_list>(std::move(row)),
                                  parameter_row, order);
    return std::move(folded).then(
        [text = query_text_](view_ptr result) {
            stamp_query_text(result, text);
            return result;
        },
        impl::evaluation_target());
}

} // namespace sqx
