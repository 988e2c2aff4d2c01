/*
 * Turns each side's key column into a sorted key cache and hands the two caches to a background
 * merge. A side is computed by wrapping its column in a one-column table and running a statement
 * that has only an ordering through the default data flow. The merge is queued from the
 * continuation of both caches, so no thread waits for them here. The cancel flag is tested before
 * a column is read, again when both caches are ready, and once more when the merge task starts.
 */
#include "sqx/functions/join_keys.hpp"

#include <tuple>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "heimdall_common/scalar_column.hpp"
#include "nd/kinds/subscript.hpp"
#include "query_core/order_functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// The reader captures nothing: the column passed in supplies only the name, type and htype, while
// the values come from the batch of each range. It therefore fits only batches whose first column
// is the key, which the one-column dataset in compute_join_keys provides.
query_core::generic_functor<nd::array> generate_order(heimdall::column_view& column)
{
    using functor = query_core::generic_functor<nd::array>;
    using mapping = icm::index_mapping_t<long>;
    functor::range_functor read(
        [](morvenic_core::sample_range range) {
            const nd::array& values = range.batch->columns.front().data;
            // A range of one row keeps its row dimension.
            if (range.indices.kind() == mapping::single_index_kind) {
                // Row 5 becomes the slice from 5 to 6, an array of one row, where subscripting
                // with the plain index would drop that dimension.
                const long r = range.indices.single_value();
                return nd::subscript(values, mapping::slice(r, r + 1, 1));
            }
            return nd::subscript(values, range.indices);
        },
        query_core::expr(query_core::column_expr{column.name(), std::string()}), parsing_helpers::column_type(column),
        static_cast<morvenic_core::htype>(column.htype()), true);
    return functor(std::move(read));
}

async::promise<order_cache> compute_join_keys(std::shared_ptr<heimdall::column_view> column,
                                              std::shared_ptr<const std::atomic<bool>> run_cancelled)
{
    // Tested before the size, so a cancelled run fails even for a column without rows.
    if (run_was_cancelled(run_cancelled)) {
        return cancelled_run_stage<order_cache>();
    }
    if (column->size() == 0) {
        return async::make_fulfilled_promise(order_cache{});
    }
    query_core::statement keys;
    // The order and the missing flags are both built from this one functor, so they describe the
    // same rows.
    auto read = generate_order(*column);
    keys.order = query_core::meta_to_order(read);
    // Missing rows are flagged in their records, so that they pair with
    // nothing: their keys (the empty text, the largest integer) are values
    // other rows may hold. A column of plain texts has no missing row.
    if (!column->type().holds_texts_without_missing()) {
        keys.order_missing = query_core::missing_flags(read);
    }
    table side;
    // The dataset takes its own reference to the column, so this has to come before the column is
    // moved into the context.
    side.datasets.emplace("", heimdall_common::make_dataset_with_columns({column}));
    parsing_context context;
    context.columns.push_back(std::move(column));
    context.run_cancelled = std::move(run_cancelled);
    // The statement has a single ordering, so the first cache is the one wanted; an empty list
    // gives the empty cache.
    return default_data_flow()
        .compute_order_results(keys, context, side)
        .then(
            [](icm::vector<order_cache> caches) { return caches.empty() ? order_cache{} : std::move(caches.front()); },
            async::targets::here());
}

async::promise<row_pairing> schedule_join(async::promise<order_cache> left, async::promise<order_cache> right,
                                          std::shared_ptr<heimdall::column_view> left_column,
                                          std::shared_ptr<heimdall::column_view> right_column, std::uint8_t kind,
                                          std::chrono::steady_clock::time_point start,
                                          std::shared_ptr<const std::atomic<bool>> run_cancelled)
{
    return async::combine(std::move(left), std::move(right))
        .then(
            [left_column = std::move(left_column), right_column = std::move(right_column), kind, start,
             run_cancelled](std::tuple<order_cache, order_cache> caches) mutable -> async::promise<row_pairing> {
                // The caches may complete after a cancel of the run has come
                // and gone: no merge is queued for it then.
                if (run_was_cancelled(run_cancelled)) {
                    return cancelled_run_stage<row_pairing>();
                }
                // The task owns both caches and shares both columns, so they stay alive until the
                // merge has run or is dropped. The start time is carried along for the duration
                // that compute_join logs.
                join_task task{std::move(std::get<0>(caches)),
                               std::move(std::get<1>(caches)),
                               std::move(left_column),
                               std::move(right_column),
                               kind,
                               start};
                return async::run_on_bg_queue(
                    async::general_bg_queue(),
                    [task = std::move(task), run_cancelled = std::move(run_cancelled)]() mutable {
                        // A merge whose task starts after its run was
                        // cancelled merges nothing.
                        if (run_was_cancelled(run_cancelled)) {
                            throw async::operation_cancelled();
                        }
                        // compute_join takes the task by non-const reference, which is why the
                        // closure is mutable.
                        return compute_join(task);
                    },
                    join_task_priority);
            },
            async::targets::here());
}

} // namespace sqx::impl
