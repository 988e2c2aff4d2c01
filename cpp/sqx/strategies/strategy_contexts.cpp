/*
 * Starts one batch pass for a whole statement or for a single clause of it, then wraps the caches
 * it yields as query results. The reduced forms fill a fresh statement with just the fields of
 * their clause, so the pass sees the other clauses as absent. Each runner checks its operation
 * before calling it, and that check throws directly to the caller instead of failing the returned
 * promise.
 */
#include "sqx/strategies/strategy_contexts.hpp"

#include <utility>

#include "sqx/compile/evaluation_target.hpp"

namespace sqx::impl {

async::promise<icm::vector<query_result>> run_order_only(query_core::order_functor order, bool descending,
                                                         const parsing_context& context, const table& t,
                                                         const data_flow& flow,
                                                         query_core::generic_functor<int> missing)
{
    require_operation(static_cast<bool>(flow.compute_order_results), "compute_order_results");
    query_core::statement ordering;
    ordering.order = std::move(order);
    ordering.order_descending = descending;
    ordering.order_missing = std::move(missing);
    // The reduced statement is a local that ends with this call, so a pass that goes on after
    // returning its promise must hold its own copy of what it reads.
    return flow.compute_order_results(ordering, context, t)
        .then([](icm::vector<order_cache> caches) { return order_results_to_query_results(std::move(caches)); },
              impl::evaluation_target());
}

async::promise<icm::vector<query_result>> run_group_only(const query_core::statement& s, const parsing_context& context,
                                                         const table& t, const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.compute_all_rows), "compute_all_rows");
    query_core::statement grouping;
    // The key travels with its missing flags, its values and the across-space setting. The filter
    // is left out, so rows are grouped whether or not they match a WHERE.
    grouping.group_by = s.group_by;
    grouping.group_missing = s.group_missing;
    grouping.group_values = s.group_values;
    grouping.across_space = s.across_space;
    return flow.compute_all_rows(grouping, context, t)
        .then([](icm::vector<computed_cache> caches) { return group_results_to_query_results(std::move(caches)); },
              impl::evaluation_target());
}

async::promise<icm::vector<query_result>> run_full_linear_scan(const query_core::statement& s,
                                                               const parsing_context& context, const table& t,
                                                               const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.compute_all_rows), "compute_all_rows");
    // The statement is passed on unreduced, which is the one difference from the grouping run;
    // both end in computed caches and share the conversion.
    return flow.compute_all_rows(s, context, t)
        .then([](icm::vector<computed_cache> caches) { return group_results_to_query_results(std::move(caches)); },
              impl::evaluation_target());
}

icm::vector<query_result> order_results_to_query_results(icm::vector<order_cache> caches)
{
    icm::vector<query_result> out;
    out.reserve(caches.size());
    for (auto& cache : caches) {
        // The alternative is chosen by its index, so the result's kind is fixed here and does not
        // depend on a conversion from the cache type. The caches arrive by value, which lets each
        // be moved out.
        out.emplace_back(std::in_place_index<query_result_kind::ordered>, std::move(cache));
    }
    return out;
}

icm::vector<query_result> group_results_to_query_results(icm::vector<computed_cache> caches)
{
    icm::vector<query_result> out;
    out.reserve(caches.size());
    for (auto& cache : caches) {
        out.emplace_back(std::in_place_index<query_result_kind::computed>, std::move(cache));
    }
    return out;
}

} // namespace sqx::impl
