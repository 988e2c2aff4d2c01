/*
 * Picks how a compiled statement runs from the clauses it has, then starts that run and chains the
 * building of its output tables. The clause markers feed the context tests, which
 * choose_execution_context tries in a fixed order where later tests lean on earlier ones having
 * failed. select_execution_context stops a cancelled run, chooses, logs and dispatches.
 * Filter-first returns its tables itself; the other contexts hand row results to
 * output_continuation, except that a grouping by one key may come back from the data flow as
 * finished tables. The statement travels as a shared pointer because stages can run after the
 * caller has returned.
 */
#include "sqx/strategies/strategy_selection.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "query_core/order_functor.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/strategies/strategy_contexts.hpp"
#include "sqx/strategies/strategy_filter_first.hpp"
#include "sqx/strategies/strategy_index_top_k.hpp"
#include "sqx/strategies/strategy_predicates.hpp"
#include "sqx/strategies/strategy_top_k_filter.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {
namespace {

void log_context(execution_context c)
{
    log_strategy_debug(strategy_logger, std::string("Execution context - ") + std::string(execution_context_name(c)));
}

bool has_offset_or_limit(const query_core::statement& s) noexcept
{
    // LIMIT 0 counts as a limit, since it differs from no_limit: ORDER BY x LIMIT 0 is not an
    // only_order_by statement.
    return s.offset != 0 || s.limit != query_core::no_limit;
}

// The top-k request, when the statement's shape lets an index order it.
bool index_orderable(const query_core::statement& s, const parsing_context& context, const table& t,
                     const data_flow& flow, bool with_filter)
{
    if (context.options.index_top_k_enabled == 0 || has_group_by(s) || has_sample_by(s) || has_ungroup_by(s)) {
        return false;
    }
    const query_core::top_k_request request = make_top_k_request(s, context.options);
    // Comparing for equality rejects both mismatches: a filter in the request when with_filter is
    // false, and no filter when it is true. So is_top_k and is_top_k_with_filter cannot both hold
    // for one statement.
    if (request.limit <= 0 || request.filter.empty() == with_filter) {
        return false;
    }
    // A data flow may leave this operation unset; the statement then counts as having no index and
    // falls through to a later context.
    return flow.find_index_for_request && flow.find_index_for_request(request, t) != nullptr;
}

} // namespace

std::string_view execution_context_name(execution_context c) noexcept
{
    switch (c) {
    case execution_context::no_compute: return "no_compute";
    case execution_context::only_predicate: return "only_predicate";
    case execution_context::only_order_by: return "only_order_by";
    case execution_context::only_group_by: return "only_group_by";
    case execution_context::top_k: return "top_k";
    case execution_context::top_k_with_filter: return "top_k_with_filter";
    case execution_context::filter_first: return "filter_first";
    case execution_context::full_linear_scan: return "full_linear_scan";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. The switch has
    // no default, so a compiler can warn about a new enumerator without a name.
    return "full_linear_scan";
}

bool has_where(const query_core::statement& s) noexcept
{
    return query_core::is_set(s.filter);
}

bool has_order_by(const query_core::statement& s) noexcept
{
    return query_core::has_order(s.order);
}

bool has_sample_by(const query_core::statement& s) noexcept
{
    return query_core::is_set(s.sample_weight);
}

bool has_group_by(const query_core::statement& s) noexcept
{
    return !s.group_by.empty();
}

bool has_ungroup_by(const query_core::statement& s) noexcept
{
    return !std::holds_alternative<query_core::ungroup_none>(s.ungroup);
}

bool is_no_compute(const query_core::statement& s) noexcept
{
    // OFFSET and LIMIT are left out on purpose of the test: a statement with just those still
    // passes, and no_compute_results turns them into a row window.
    return !has_where(s) && !has_ungroup_by(s) && !has_group_by(s) && !has_order_by(s) && !has_sample_by(s);
}

bool is_only_order_by(const query_core::statement& s, const table& t) noexcept
{
    // run_order_only is handed the order, its direction and its missing rule but no window, so an
    // ordering with OFFSET or LIMIT has to go to a later context.
    return !has_where(s) && !has_group_by(s) && has_order_by(s) && !has_sample_by(s) && !has_offset_or_limit(s) &&
           t.datasets.size() <= 1;
}

bool is_only_group_by(const query_core::statement& s, const table& t) noexcept
{
    return !has_where(s) && has_group_by(s) && !has_order_by(s) && !has_sample_by(s) && !has_offset_or_limit(s) &&
           t.datasets.size() <= 1;
}

bool is_top_k(const query_core::statement& s, const parsing_context& context, const table& t, const data_flow& flow)
{
    return index_orderable(s, context, t, flow, false);
}

bool is_top_k_with_filter(const query_core::statement& s, const parsing_context& context, const table& t,
                          const data_flow& flow)
{
    return index_orderable(s, context, t, flow, true);
}

execution_context choose_execution_context(const query_core::statement& s, const parsing_context& context,
                                           const table& t, const data_flow& flow)
{
    if (is_no_compute(s)) {
        return execution_context::no_compute;
    }
    // WHERE must be set here, because a statement with none of the five clauses has already
    // returned as no_compute. Moving this test first would send such statements to the predicate
    // run. WHERE with a LIMIT also lands here.
    if (!has_ungroup_by(s) && !has_group_by(s) && !has_order_by(s) && !has_sample_by(s)) {
        return execution_context::only_predicate;
    }
    if (is_only_order_by(s, t)) {
        return execution_context::only_order_by;
    }
    if (is_only_group_by(s, t)) {
        return execution_context::only_group_by;
    }
    // ORDER BY x LIMIT 5 gets this far because its limit fails is_only_order_by. The index tests
    // may look up an index, so they come after the tests that read just the statement and the
    // source count.
    if (is_top_k(s, context, t, flow)) {
        return execution_context::top_k;
    }
    if (is_top_k_with_filter(s, context, t, flow)) {
        return execution_context::top_k_with_filter;
    }
    if (has_where(s)) {
        return execution_context::filter_first;
    }
    // What is left has no WHERE, for instance GROUP BY together with ORDER BY, or an ORDER BY with
    // a LIMIT that no index answers.
    return execution_context::full_linear_scan;
}

icm::vector<query_result> no_compute_results(const query_core::statement& s, const parsing_context& context,
                                             const table& t)
{
    const std::int64_t length = table_row_count(t);
    const std::int64_t start = std::clamp<std::int64_t>(s.offset, 0, length);
    // With 10 rows, OFFSET 8 LIMIT 5 gives start 8 and min(5, 2) = 2 rows, the slice 8 to 10.
    // OFFSET 20 is clamped to start 10 and leaves 0 rows, an empty slice instead of one past the
    // end.
    const std::int64_t rows = std::max<std::int64_t>(0, std::min(s.limit, length - start));
    // Null parameters still make one result; otherwise the window is repeated for each parameter
    // set, as no parameter can change it.
    const std::size_t sets = context.parameters.is_null() ? 1 : static_cast<std::size_t>(context.parameters.size());
    const query_result window = start == 0 && rows == length
                                    ? query_result(all_rows{})
                                    : query_result(icm::index_mapping_t<long>::slice(start, start + rows, 1));
    return icm::vector<query_result>(sets, window);
}

async::promise<icm::vector<table>> output_continuation(async::promise<icm::vector<query_result>> results,
                                                       std::shared_ptr<const query_core::statement> s, const table& t,
                                                       const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.construct_output_tables), "construct_output_tables");
    // The continuation owns copies of the table and of the build operation, so neither the
    // caller's table nor its data flow has to outlive this call.
    return std::move(results).then([s = std::move(s), t, build = flow.construct_output_tables](
                                       icm::vector<query_result> r) { return build(*s, t, std::move(r)); },
                                   impl::evaluation_target());
}

async::promise<icm::vector<table>> select_execution_context(std::shared_ptr<const query_core::statement> shared,
                                                            const parsing_context& context, const table& t,
                                                            const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.construct_output_tables), "construct_output_tables");
    // Tested before the choice, so a run already cancelled looks up no index and writes no log
    // line.
    if (run_was_cancelled(context)) {
        return cancelled_run_stage<icm::vector<table>>();
    }
    const query_core::statement& s = *shared;
    const execution_context chosen = choose_execution_context(s, context, t, flow);
    // Filter-first writes no line: the contexts of its rest runs write theirs.
    if (chosen == execution_context::filter_first) {
        return run_filter_first(s, context, t, flow);
    }
    log_context(chosen);
    switch (chosen) {
    case execution_context::no_compute:
        // The arguments may be evaluated in either order, yet `s` stays valid: moving `shared`
        // only hands the statement on to the parameter, which keeps it alive during the call.
        return output_continuation(async::make_fulfilled_promise(no_compute_results(s, context, t)), std::move(shared),
                                   t, flow);
    case execution_context::only_predicate:
        return output_continuation(run_predicate_only(s, context, t, flow), std::move(shared), t, flow);
    case execution_context::only_order_by:
        return output_continuation(run_order_only(s.order, s.order_descending, context, t, flow, s.order_missing),
                                   std::move(shared), t, flow);
    case execution_context::only_group_by: {
        // Everything is captured by value, and `shared` is copied, not moved: the key-column
        // operation may keep this function and call it from a later stage, once the keys have been
        // read.
        auto general = [shared, context, t, flow] {
            return output_continuation(run_group_only(*shared, context, t, flow), shared, t, flow);
        };
        // One integer or text key column: the groups straight from its values.
        if (flow.group_by_key_column) {
            // An empty optional means the operation declined the statement, and the general
            // grouping starts below. A promise that is returned may still end in `general`, so it
            // must not be started here as well.
            if (auto grouped = flow.group_by_key_column(s, context, t, general)) {
                return std::move(*grouped);
            }
        }
        return general();
    }
    case execution_context::top_k:
        return output_continuation(run_index_top_k(s, context, t, flow), std::move(shared), t, flow);
    case execution_context::top_k_with_filter:
        return output_continuation(run_top_k_with_filter(s, context, t, flow), std::move(shared), t, flow);
    // Serves full_linear_scan, as filter_first has returned above. A new enumerator without its
    // own case would also run as a scan.
    default: return output_continuation(run_full_linear_scan(s, context, t, flow), std::move(shared), t, flow);
    }
}

async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s,
                                                            const parsing_context& context, const table& t,
                                                            const data_flow& flow)
{
    // Copies the statement once; the stages then share that copy, and the caller's statement may
    // go away after the call.
    return select_execution_context(std::make_shared<const query_core::statement>(s), context, t, flow);
}

async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s,
                                                            const parsing_context& context, const table& t)
{
    return select_execution_context(s, context, t, default_data_flow());
}

} // namespace sqx::impl
