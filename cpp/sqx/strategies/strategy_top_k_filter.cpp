/*
 * Answers ORDER BY with LIMIT under a WHERE by filtering first and ranking just the rows that
 * passed. run_top_k_with_filter resolves the filter's names, run_filter_stage gives one row
 * selection per parameter set, and top_k_over_filter_results sends each selection down one of two
 * paths: an index search restricted to those rows, or the ORDER BY computed over a small table of
 * them. Position i ties a filter result to row i of the parameters throughout. Contexts resolved
 * along the way are given the run's cancel flag by hand, so that later stages can still see a
 * cancel.
 */
#include "sqx/strategies/strategy_top_k_filter.hpp"

#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/range_array.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/strategy_reduction.hpp"
#include "sqx/strategies/statement_parts.hpp"
#include "sqx/strategies/strategy_contexts.hpp"
#include "sqx/strategies/strategy_filter_results.hpp"
#include "sqx/strategies/strategy_index_top_k.hpp"
#include "sqx/strategies/strategy_predicates.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {

namespace {

using async::targets::here;

// Row i of the parameter rows as a one-row array; null without parameters.
nd::array parameter_row(const nd::array& parameters, std::size_t i)
{
    if (parameters.is_null()) {
        return {};
    }
    // A range instead of an index keeps the leading dimension, so the result still reads as a list
    // of parameter sets, with one entry.
    return nd::range(parameters, i, i + 1);
}

// The rows a filter result selects, as a set for the index.
std::shared_ptr<const icm::roaring> row_bitmap(const query_result& r, const icm::index_mapping_t<long>& selection)
{
    if (const auto* set = std::get_if<icm::roaring>(&r)) {
        // The filter result is already a set of rows, so it is copied as it is and `selection` is
        // not walked.
        return std::make_shared<const icm::roaring>(*set);
    }
    // Runs of rows that share their high 32 bits go in whole: a filter
    // passes thousands of rows, and one at a time they cost more than the
    // index search they restrict.
    auto rows = std::make_shared<icm::roaring>();
    std::vector<std::uint32_t> low;
    std::uint32_t high = 0;
    for (const long row : selection) {
        const auto value = static_cast<std::uint64_t>(row);
        const auto row_high = static_cast<std::uint32_t>(value >> 32);
        // Rows 5, 7 and 4294967298 split into high half 0 with low halves 5 and 7, then high half
        // 1 with low half 2; the change of high half flushes the first batch. The empty test
        // covers a first row whose high half is not 0, when there is no batch to flush yet.
        if (row_high != high && !low.empty()) {
            rows->add_sorted(high, low);
            low.clear();
        }
        high = row_high;
        low.push_back(static_cast<std::uint32_t>(value));
    }
    // The loop flushes a batch only when the next one begins, so the last is added here. It has at
    // least one row, because index_path returns early on an empty selection.
    rows->add_sorted(high, low);
    return rows;
}

async::promise<query_result> empty_ordered_result()
{
    return async::make_fulfilled_promise(query_result(order_cache{}));
}

// Result i through the index restricted to its selected rows.
async::promise<query_result> index_path(const query_result& r, const icm::index_mapping_t<long>& selection,
                                        std::size_t i, const query_core::statement& s, const parsing_context& ctx,
                                        const table& t, const data_flow& flow)
{
    // No row passed the filter, so the answer is an empty ordering and no search is started.
    // Orderings by similarity come here with such a selection; the size test sends the others to
    // direct_path.
    if (selection.empty()) {
        return empty_ordered_result();
    }
    auto request = make_index_top_k_request(s, ctx);
    // The request is narrowed to the parameter row whose filter gave this selection; with all rows
    // in it, the search would rank other sets' queries against this set's rows.
    request.parameters = parameter_row(ctx.parameters, i);
    return compute_index_top_k(ctx, t, request, row_bitmap(r, selection), flow)
        .then([](icm::vector<order_cache> caches) { return first_order_result(std::move(caches)); }, here());
}

// Result i by computing the ORDER BY over its few selected rows.
async::promise<query_result> direct_path(const icm::index_mapping_t<long>& selection, std::size_t i,
                                         const query_core::statement& s, const parsing_context& ctx, const table& t,
                                         const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.resolve_function), "resolve_function");
    // Rows of the restricted table are numbered from 0: with rows 4, 9 and 12 selected, its row 1
    // is source row 9. The selection is carried through the later stages because it is the link
    // back to the source rows.
    table restricted = select_rows(t, selection);
    auto order_statement = order_window_part(s);
    // Names are collected from the ordering part alone, so the columns used just by the filter are
    // not resolved again.
    const auto references = collect_referenced_names(order_statement, ctx.options.group_by_enabled != 0);
    return flow.resolve_function(restricted, references, parameter_row(ctx.parameters, i), ctx.options)
        .then(
            [order_statement = std::move(order_statement), restricted = std::move(restricted), selection, flow,
             cancelled = ctx.run_cancelled](parsing_context c) -> async::promise<query_result> {
                // The context can be ready, and this run inline, while a
                // cancel of the run has not yet reached the promise this
                // stage belongs to.
                if (run_was_cancelled(cancelled)) {
                    return cancelled_run_stage<query_result>();
                }
                // Set before the context is passed on, so that the ordering stages test the same
                // cancel flag as the run that started them.
                c.run_cancelled = cancelled;
                return order_selected_rows(order_statement, std::move(c), restricted, selection, flow);
            },
            impl::evaluation_target());
}

} // namespace

// Tells whether the ordering must use the index whatever the number of selected rows. The ORDER BY
// expression itself has to be a call of one of the two names, spelled exactly so, with a named
// column as a direct argument; a call nested inside another expression does not count.
bool similarity_order_flag(const query_core::statement& s)
{
    if (!query_core::has_order(s.order)) {
        return false;
    }
    const auto* call = query_core::order_expression(s.order).get_if<query_core::function_expr>();
    if (call == nullptr || (call->name != "BM25_SIMILARITY" && call->name != "MMR_SIMILARITY")) {
        return false;
    }
    for (const auto& argument : query_core::function_arguments(*call)) {
        if (const auto* column = argument.get_if<query_core::column_expr>();
            column != nullptr && !column->name.empty()) {
            return true;
        }
    }
    return false;
}

async::promise<icm::vector<query_result>> run_filter_stage(const query_core::statement& filter_statement,
                                                           parsing_context ctx, const table& t, const data_flow& flow)
{
    // The statement's functors address the columns of the context they were
    // compiled against; this context holds only the filter's columns.
    return run_predicate_only(rebind_statement(filter_statement, ctx), ctx, t, flow);
}

async::promise<query_result> order_selected_rows(const query_core::statement& order_statement, parsing_context ctx,
                                                 const table& restricted, const icm::index_mapping_t<long>& selection,
                                                 const data_flow& flow)
{
    // The ordering was compiled against another context's columns, so it is bound to the columns
    // of `ctx` before it runs.
    auto adapted = rebind_statement(order_statement, ctx);
    return run_order_only(adapted.order, adapted.order_descending, ctx, restricted, flow, adapted.order_missing)
        .then(
            [order_statement, selection](icm::vector<query_result> ordered) {
                // run_order_only was given no OFFSET or LIMIT and orders all the selected rows;
                // the window is applied here, from the order statement, together with the
                // selection.
                return take_ordered_top_rows(std::vector<query_result>(std::make_move_iterator(ordered.begin()),
                                                                       std::make_move_iterator(ordered.end())),
                                             order_statement, selection);
            },
            impl::evaluation_target());
}

query_result first_order_result(icm::vector<order_cache> caches)
{
    // The request carried at most one parameter row, so the first cache is the answer. An empty
    // list is refused, as taking its front would be undefined.
    if (caches.empty()) {
        throw sqx::exception("The index search gave no result.");
    }
    return query_result(std::move(caches.front()));
}

async::promise<icm::vector<query_result>> top_k_over_filter_results(icm::vector<query_result> filter_results,
                                                                    const query_core::statement& s,
                                                                    const parsing_context& ctx, const table& t,
                                                                    bool similarity, const data_flow& flow)
{
    std::vector<async::promise<query_result>> results;
    results.reserve(filter_results.size());
    for (std::size_t i = 0; i < filter_results.size(); ++i) {
        const auto& r = filter_results[i];
        // The whole selection is taken, without the statement's window: if rows 3, 8 and 9 pass
        // and 9 ranks best, cutting to LIMIT 2 before the ordering would lose it.
        const auto selection = filter_result_to_mapping(r, 0, query_core::no_limit);
        try {
            // The bound is inclusive for the direct path: exactly direct_order_rows rows are still
            // ordered by computing, one more goes to the index.
            if (similarity || selection.size() > direct_order_rows) {
                results.push_back(index_path(r, selection, i, s, ctx, t, flow));
            } else {
                results.push_back(direct_path(selection, i, s, ctx, t, flow));
            }
        } catch (...) {
            // A failure of one path fails that result; the join reports the
            // first one.
            results.push_back(async::make_error_promise<query_result>(std::current_exception()));
        }
    }
    return async::when_all(std::move(results), impl::evaluation_target())
        .then(
            [](std::vector<query_result> joined) {
                return icm::vector<query_result>(std::make_move_iterator(joined.begin()),
                                                 std::make_move_iterator(joined.end()));
            },
            async::targets::here());
}

async::promise<icm::vector<query_result>>
run_top_k_with_filter(const query_core::statement& s, const parsing_context& ctx, const table& t, const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.resolve_function), "resolve_function");
    // Read from the full statement, as the filter statement below has lost its ordering. The
    // answer depends on the statement alone and holds for all parameter sets.
    const bool similarity = similarity_order_flag(s);
    // Ordering and window are taken off so that the filter stage reports every row that passes;
    // both are applied later, per result.
    auto filter_statement = without_order_window(s);
    const auto references = collect_referenced_names(filter_statement, ctx.options.group_by_enabled != 0);
    // All parameter sets are resolved together here, which gives one filter result per set; the
    // ordering stage then takes one parameter row at a time.
    return flow.resolve_function(t, references, ctx.parameters, ctx.options)
        .then(
            [filter_statement = std::move(filter_statement), t, flow,
             cancelled = ctx.run_cancelled](parsing_context c) {
                c.run_cancelled = cancelled;
                return run_filter_stage(filter_statement, std::move(c), t, flow);
            },
            impl::evaluation_target())
        .then(
            [s, ctx, t, similarity,
             flow](icm::vector<query_result> filtered) -> async::promise<icm::vector<query_result>> {
                // The filter may finish, and this run inline, while a cancel
                // of the run has not yet reached the promise this stage
                // belongs to.
                if (run_was_cancelled(ctx)) {
                    return cancelled_run_stage<icm::vector<query_result>>();
                }
                // The ordering goes back to the caller's statement and context, captured as
                // copies, and not to the filter's context, which was resolved without the
                // ordering's names.
                return top_k_over_filter_results(std::move(filtered), s, ctx, t, similarity, flow);
            },
            impl::evaluation_target());
}

} // namespace sqx::impl
