/*
 * Connects the plan printer to the context tests that the running strategies use, so that
 * explained and executed plans are chosen by the same functions. strategy_plan_services wraps
 * those tests and the context resolution as callables over a data flow, and explain_statement_plan
 * passes them to describe_scan.
 */
#include "sqx/strategies/explain_statement.hpp"

#include "sqx/strategies/explain_query_result.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {

std::shared_ptr<const plan_services> strategy_plan_services(const data_flow& flow)
{
    auto services = std::make_shared<plan_services>();
    services->is_no_compute = [](const query_core::statement& s) { return is_no_compute(s); };
    services->is_only_order_by = [](const query_core::statement& s, const table& t) { return is_only_order_by(s, t); };
    services->is_only_group_by = [](const query_core::statement& s, const table& t) { return is_only_group_by(s, t); };
    // The flow is captured by value here and in the two callables below, because the services are
    // shared and may outlive the reference passed in.
    services->is_top_k = [flow](const query_core::statement& s, const parsing_context& ctx, const table& t) {
        return is_top_k(s, ctx, t, flow);
    };
    services->is_top_k_with_filter = [flow](const query_core::statement& s, const parsing_context& ctx,
                                            const table& t) { return is_top_k_with_filter(s, ctx, t, flow); };
    services->make_context = [flow](const query_core::statement& s, const parsing_context& ctx, const table& t) {
        // Checked when a context is requested, not when the services are built, so a one-stage
        // plan works with a flow that has no resolve_function.
        require_operation(static_cast<bool>(flow.resolve_function), "resolve_function");
        // Only the names this stage refers to are resolved; parameters and options carry over from
        // the given context.
        return flow.resolve_function(t, collect_referenced_names(s, ctx.options.group_by_enabled != 0), ctx.parameters,
                                     ctx.options);
    };
    return services;
}

async::promise<std::string> explain_statement_plan(const query_core::statement& s, const parsing_context& ctx,
                                                   const table& t, plan_level level)
{
    return describe_scan(s, ctx, t, std::move(level), strategy_plan_services(default_data_flow()));
}

std::pair<std::string, icm::const_json> plan_from_text(std::string text)
{
    return build_explain_result(std::move(text));
}

} // namespace sqx::impl
