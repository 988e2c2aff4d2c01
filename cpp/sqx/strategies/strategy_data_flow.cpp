/*
 * Binds the strategies' operation record to the engine's real functions. Most entries simply
 * forward their arguments; the row passes first copy the table, and the key column grouping
 * chooses between two attempts. Strategies call through the record and use the check at the end to
 * turn an unset operation into a named error.
 */
#include "sqx/strategies/strategy_data_flow.hpp"

#include <fmt/format.h>

#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/fetch_planning.hpp"
#include "sqx/flow/index_ordering.hpp"
#include "sqx/flow/referenced_samples.hpp"
#include "sqx/functions/result_tables.hpp"
#include "sqx/strategies/computed_column_builder.hpp"
#include "sqx/strategies/strategy_number_groups.hpp"
#include "sqx/strategies/strategy_text_groups.hpp"

namespace sqx::impl {

const data_flow& default_data_flow()
{
    // Built on the first call and shared from then on; the language makes that initialization safe
    // when several threads arrive together. The lambdas capture nothing, so copies of the record
    // share no state through them.
    static const data_flow flow = [] {
        data_flow f;
        // The passes take the table as theirs to read; each is handed a copy.
        f.compute_all_rows = [](const query_core::statement& s, const parsing_context& context, const table& t) {
            table sources = t;
            return impl::compute_all_rows(s, context, sources);
        };
        f.compute_order_results = [](const query_core::statement& s, const parsing_context& context, const table& t) {
            table sources = t;
            return impl::compute_order_results(s, context, sources);
        };
        f.compute_filter_bits = [](const query_core::generic_functor<nd::array>& where, const parsing_context& context,
                                   const table& t) {
            table sources = t;
            return impl::compute_filter_bits(where, context, sources);
        };
        f.construct_output_tables = [](const query_core::statement& s, const table& t,
                                       icm::vector<query_result> results) {
            return impl::construct_output_tables(s, t, std::move(results));
        };
        f.find_index_for_request = [](const query_core::top_k_request& request, const table& t) {
            return impl::find_index_for_request(request, t);
        };
        f.fetch_data_references = [](const std::vector<query_core::data_reference>& references, const table& t) {
            return fetch_referenced_samples(references, t);
        };
        // The fetched samples are taken by value and moved on, so the caller gives them up; the
        // remaining arguments are only referenced for the length of the call.
        f.compute_expression_column =
            [](query_core::bound_values inputs, const query_core::generic_functor<nd::array>& functor,
               const std::vector<column_reference>& references, const std::string& alias,
               const table& t) { return build_computed_column(std::move(inputs), functor, references, alias, t); };
        f.resolve_function = [](const table& t, const statement_references& references, const nd::array& parameters,
                                const options& o) { return create_parsing_context(t, references, parameters, o); };
        // Number grouping is tried first and text grouping second. The first attempt gets a copy
        // of the fallback, because the second still needs it if the first declines with an empty
        // optional; only the last use may move it. When both decline, the empty optional goes back
        // to the caller.
        f.group_by_key_column = [](const query_core::statement& s, const parsing_context& context, const table& t,
                                   std::function<async::promise<icm::vector<table>>()> general) {
            if (auto grouped = run_number_grouping(s, context, t, general)) {
                return grouped;
            }
            return run_text_grouping(s, context, t, std::move(general));
        };
        return f;
    }();
    return flow;
}

void require_operation(bool wired, const char* name)
{
    // Callers pass the function's truth value, so one check serves every signature. Without it,
    // calling an empty std::function would raise std::bad_function_call, which does not say which
    // operation is absent. For the name resolve_function the text reads: Query data flow operation
    // 'resolve_function' is not available.
    if (!wired) {
        throw exception(fmt::format("Query data flow operation '{}' is not available.", name));
    }
}

} // namespace sqx::impl
