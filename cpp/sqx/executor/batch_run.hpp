#pragma once

// A prepared query run once per parameter row: the sources are resolved
// once, every statement is evaluated once for all rows, and the result is
// one view per row, in row order.

#include <atomic>
#include <memory>
#include <vector>

#include <boost/container/vector.hpp>

#include "async/promise.hpp"
#include "base/mimalloc_allocator.hpp"
#include "heimdall/dataset_view.hpp"
#include "nd/values/array.hpp"

namespace sqx {

using batch_views = boost::container::vector<std::shared_ptr<heimdall::dataset_view>,
                                             base::mimalloc_allocator<std::shared_ptr<heimdall::dataset_view>>>;

// What a batch run needs of its executor. Held by shared reference in every
// task, so it lives until the run has settled.
class batch_host {
public:
    // The records of the walked statements, shared by the run's tasks.
    class statements {
    public:
        virtual ~statements();
        // Stops the resolution of every FROM item the walk started: the
        // batch was cancelled.
        virtual void cancel_sources() const {}
    };

    virtual ~batch_host();

    // Walks the statements and starts resolving every FROM item; on the
    // calling thread, without waiting. What it throws leaves the run. The
    // stages check `run_cancelled`, the batch's cancel flag.
    virtual std::shared_ptr<statements> collect_statements(std::shared_ptr<std::atomic<bool>> run_cancelled) = 0;
    // Where the sources settle: evaluates every statement for all parameter rows
    // and combines each row's statement views into that row's view.
    virtual async::promise<batch_views> evaluate_batch(std::shared_ptr<statements> walked,
                                                       const nd::array& parameters) = 0;
};

// The batch run proper. A parameter array of fewer than two dimensions
// fails with sqx::exception "Parameter dimension must be >= 2." before any
// statement is walked. `run_cancelled` is the batch's cancel flag; null
// makes a fresh one.
async::promise<batch_views> run_batch_internal(const std::shared_ptr<batch_host>& host, const nd::array& parameters,
                                               std::shared_ptr<std::atomic<bool>> run_cancelled = {});

// The batch entry: on the calling thread without the query queue (the walk's
// errors are thrown), else started as one task of that queue (they fail the
// promise). A cancel sets the batch's flag at once, even while the start
// still runs on the queue's worker.
async::promise<batch_views> run_batch(const std::shared_ptr<batch_host>& host, const nd::array& parameters);

// One promise per row, joined in row order whatever order they settle in;
// the first failing row fails the whole batch and no partial result is
// returned. No rows give an empty batch at once.
async::promise<batch_views> join_row_views(std::vector<async::promise<std::shared_ptr<heimdall::dataset_view>>> rows);

} // namespace sqx
