/*
 * Orders the result of a set operation and cuts it to the operation's window of rows. Without an
 * order the cut is made at once and the promise is already fulfilled. Otherwise the result becomes
 * the single dataset of a table, the order terms are compiled into a key, the key is computed
 * under cache limits, and the output stage builds the rows. Offset and limit travel with the
 * statement to that stage, since cutting before ordering would pick the wrong rows.
 */
#include "sqx/executor/set_ordering.hpp"

#include <utility>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "sqx/compile/combined_order_key.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/executor/cache_limits.hpp"
#include "sqx/executor/set_operations.hpp"
#include "sqx/functions/output_construction.hpp"
#include "sqx/functions/result_tables.hpp"
#include "sqx/strategies/strategy_contexts.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

namespace {

// The rows [offset, offset + limit) of a view, clamped to its rows; the
// view itself when the window holds every row.
view_ptr cut_view(view_ptr view, std::int64_t offset, std::int64_t limit)
{
    const auto rows = static_cast<std::int64_t>(view->size());
    // With 10 rows, offset 8 and limit 5 the window starts at 8 and counts 2, so the slice below
    // is [8, 10).
    const output_window w = window_of(rows, offset, limit);
    if (w.start == 0 && w.count == rows) {
        return view;
    }
    return heimdall_common::make_chained_dataset(view,
                                                 icm::index_mapping_t<long>::slice(w.start, w.start + w.count, 1));
}

} // namespace

async::promise<view_ptr> order_set_result(view_ptr result, const hsql::SetOperationClause& operation,
                                          const nd::array& parameter_row, const sqx::options& options,
                                          std::shared_ptr<const void> tree)
{
    const auto [offset, limit] = parsing_helpers::limit_and_offset(operation.limit);
    if (!has_set_order(operation)) {
        return async::make_fulfilled_promise(cut_view(std::move(result), offset, limit));
    }
    table t;
    // The only dataset of the table, which is why the steps below can fetch it again with begin().
    t.datasets.emplace("", std::move(result));
    // Converted once, for the references and the keys both.
    auto terms = parsing_helpers::order_terms_of(*operation.order);
    statement_references references;
    for (const auto& term : terms) {
        collect_references(term.expression, reference_kind::data, references);
    }
    // The continuation may run after this call has returned, so it works on its own copies and
    // touches none of the reference parameters.
    return create_parsing_context(t, references, parameter_row, options)
        .then(
            [t, terms = std::move(terms), offset, limit, tree = std::move(tree)](parsing_context context) {
                query_core::statement ordered;
                if (terms.size() > 1) {
                    ordered.order_terms = terms;
                    // The combined key is built from all the terms, so order_descending and
                    // order_missing keep their defaults; a single term sets them below.
                    ordered.order = combined_order_key(terms, context);
                } else if (!terms.empty()) {
                    auto key = parsing_helpers::generate_order_item(terms.front(), context);
                    ordered.order = std::move(key.order);
                    ordered.order_descending = key.descending;
                    ordered.order_missing = std::move(key.missing);
                }
                // Ordered first, then cut, as a single statement is.
                ordered.offset = offset;
                ordered.limit = limit;
                // Held by the output stage and given back when it ends, also
                // when the ordering fails.
                auto limits = cache_limits::limit(t, total_row_count(t));
                // Started before `ordered` is moved into the continuation below, because it reads
                // the key from there.
                auto results = run_order_only(ordered.order, ordered.order_descending, context, t, default_data_flow(),
                                              ordered.order_missing);
                return std::move(results).then(
                    [t, ordered = std::move(ordered), limits](icm::vector<query_result> computed) {
                        // The keys are computed by now, so the limits end before the output is
                        // built.
                        limits.restore();
                        // Without a computed result the rows keep their order and only the cut is
                        // applied.
                        if (computed.empty()) {
                            return async::make_fulfilled_promise(
                                cut_view(t.datasets.begin()->second, ordered.offset, ordered.limit));
                        }
                        icm::vector<query_result> first;
                        // The parameter row is one set, so one result is enough and its table is
                        // read at front().
                        first.push_back(std::move(computed.front()));
                        return results_to_tables(ordered, t, std::move(first))
                            .then([](icm::vector<table> tables) { return tables.front().datasets.begin()->second; },
                                  impl::evaluation_target());
                    },
                    impl::evaluation_target());
            },
            impl::evaluation_target());
}

} // namespace sqx::impl
