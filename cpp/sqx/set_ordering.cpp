/*
 * Sorts the result of a set operation by its first ORDER BY item. The result view becomes the sole
 * dataset of a temporary table, against which the key expression is resolved, compiled and run;
 * the computed order is then turned back into a view. The steps are chained on the main queue, and
 * each closure carries the table along so that the view outlives the call.
 */
#include "sqx/set_ordering.hpp"

#include <utility>

#include "async/continuation_target.hpp"
#include "sqx/cache_limits.hpp"
#include "sqx/compile_statement.hpp"
#include "sqx/create_parsing_context.hpp"
#include "sqx/parsing_helpers.hpp"
#include "sqx/references.hpp"
#include "sqx/result_tables.hpp"
#include "sqx/strategy_contexts.hpp"
#include "sqx/strategy_data_flow.hpp"

namespace sqx::impl {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

async::promise<view_ptr> order_set_result(view_ptr result, const hsql::SetOperationClause& operation,
                                          const nd::array& parameter_row, const sqx::options& options,
                                          std::shared_ptr<const void> tree)
{
    // Requires an ORDER BY with at least one item; later items are not read. This is a raw pointer
    // into the parsed clause.
    const hsql::OrderItem* item = operation.order->front();
    table t;
    t.datasets.emplace("", std::move(result));
    // Converted once, for the references and the key both.
    auto converted = parsing_helpers::convert_expr(item->expr);
    const auto references = collect_references(converted);
    // The closure holds the tree next to the raw item pointer, so that the parsed clause stays
    // alive until the key has been generated from it.
    return create_parsing_context(t, references, parameter_row, options)
        .then(
            [t, item, converted = std::move(converted), tree = std::move(tree)](parsing_context context) {
                auto key = parsing_helpers::generate_order_item(*item, converted, context);
                // Held by the output stage and given back when it ends, also
                // when the ordering fails.
                auto limits = cache_limits::limit(t, total_row_count(t));
                query_core::statement ordered;
                // These copies come before the moves into run_order_only, because
                // results_to_tables needs the same ordering clauses after the key has been given
                // away.
                ordered.order = key.order;
                ordered.order_descending = key.descending;
                ordered.order_missing = key.missing;
                auto results = run_order_only(std::move(key.order), key.descending, context, t, default_data_flow(),
                                              std::move(key.missing));
                return std::move(results).then(
                    [t, ordered = std::move(ordered), limits](icm::vector<query_result> computed) {
                        limits.restore();
                        // With no computed result there is no order to apply, and the input view
                        // is returned as it came.
                        if (computed.empty()) {
                            return async::make_fulfilled_promise(t.datasets.begin()->second);
                        }
                        // Just the first result is converted, matching the one table read back
                        // below.
                        icm::vector<query_result> first;
                        first.push_back(std::move(computed.front()));
                        return results_to_tables(ordered, t, std::move(first))
                            .then([](icm::vector<table> tables) { return tables.front().datasets.begin()->second; },
                                  async::targets::main_queue());
                    },
                    async::targets::main_queue());
            },
            async::targets::main_queue());
}

} // namespace sqx::impl
