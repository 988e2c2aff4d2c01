/*
 * Runs a prepared query for a set of parameter rows, either directly or as a task of the query
 * queue. Both routes meet in run_batch_internal, which has the host walk the statements and then
 * chains their evaluation. A cancel travels two ways: through a shared atomic flag and through the
 * walked statements, whose sources are told to stop.
 */
#include "sqx/executor/batch_run.hpp"

#include "async/continuation_target.hpp"
#include "async/on_cancel.hpp"
#include "async/promise.hpp"
#include "async/when_all.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/executor/queued_start.hpp"

namespace sqx {

batch_host::statements::~statements() = default;

batch_host::~batch_host() = default;

async::promise<batch_views> run_batch_internal(const std::shared_ptr<batch_host>& host, const nd::array& parameters,
                                               std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    // Reported through the promise, unlike errors of the walk below, which are thrown from this
    // call.
    if (parameters.ndim() < 2) {
        return async::make_error_promise<batch_views>(
            std::make_exception_ptr(exception("Parameter dimension must be >= 2.")));
    }
    if (!run_cancelled) {
        run_cancelled = std::make_shared<std::atomic<bool>>(false);
    }
    auto walked = host->collect_statements(run_cancelled);
    // Chained rather than called, so that a cancel of the batch reaches the
    // evaluation it started.
    auto evaluated = async::make_fulfilled_void().then(
        [host, walked, parameters]() { return host->evaluate_batch(walked, parameters); }, impl::evaluation_target());
    // The evaluation step holds its own reference to the walked statements, so moving this one
    // into the cancel handler leaves both usable.
    return async::on_cancel(std::move(evaluated), [walked = std::move(walked)] { walked->cancel_sources(); });
}

async::promise<batch_views> run_batch(const std::shared_ptr<batch_host>& host, const nd::array& parameters)
{
    auto queue = query_queue();
    if (!queue) {
        return run_batch_internal(host, parameters);
    }
    // Made before the batch starts: a cancel sets it at once, wherever the
    // start is.
    auto run_cancelled = std::make_shared<std::atomic<bool>>(false);
    return impl::start_on_queue<batch_views>(
        *queue,
        [host, parameters, run_cancelled]() {
            // A cancel may arrive while the task still waits in the queue; the walk is then never
            // started.
            if (run_was_cancelled(run_cancelled)) {
                return cancelled_run_stage<batch_views>();
            }
            return run_batch_internal(host, parameters, run_cancelled);
        },
        run_cancelled);
}

async::promise<batch_views> join_row_views(std::vector<async::promise<std::shared_ptr<heimdall::dataset_view>>> rows)
{
    if (rows.empty()) {
        return async::make_fulfilled_promise(batch_views());
    }
    return async::when_all(std::move(rows), impl::evaluation_target())
        .then(
            [](std::vector<std::shared_ptr<heimdall::dataset_view>> views) {
                // Moves the pointers across, because batch_views is a different container type
                // with its own allocator.
                return batch_views(std::make_move_iterator(views.begin()), std::make_move_iterator(views.end()));
            },
            async::targets::here());
}

} // namespace sqx
