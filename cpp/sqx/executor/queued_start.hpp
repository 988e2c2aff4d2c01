#pragma once

// The start of a run as one task on the parallel-query queue, whose
// promise's cancel reaches the run whichever step it meets: the task while
// it waits, the run the task's start hands on once it has. A cancel that
// comes while the start runs sets the run's cancel flag at once, so that no
// stage the start set going begins a call or a read after it; the run's
// promise is cancelled as soon as the start hands it on.

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/exception.hpp"
#include "async/on_cancel.hpp"
#include "async/promise.hpp"
#include "async/result.hpp"

namespace sqx::impl {

template <typename T>
class queued_run {
public:
    explicit queued_run(std::shared_ptr<std::atomic<bool>> run_cancelled) : run_cancelled_(std::move(run_cancelled)) {}

    void hold_start(async::promise<void> start) { hold(std::move(start), start_); }
    void hold_run(async::promise<T> run) { hold(std::move(run), run_); }

    void cancel()
    {
        // Before anything else and without a lock: the stages read the flag
        // from any thread before they start.
        if (run_cancelled_) {
            run_cancelled_->store(true, std::memory_order_release);
        }
        async::promise<void> start;
        async::promise<T> run;
        {
            std::lock_guard guard(mutex_);
            cancelled_ = true;
            start = std::move(start_);
            run = std::move(run_);
        }
        // Outside the lock: a cancel may settle continuations at once.
        start.cancel();
        run.cancel();
    }

private:
    template <typename U>
    void hold(async::promise<U> work, async::promise<U>& slot)
    {
        {
            std::lock_guard guard(mutex_);
            if (!cancelled_) {
                slot = std::move(work);
                return;
            }
        }
        work.cancel();
    }

    const std::shared_ptr<std::atomic<bool>> run_cancelled_;
    std::mutex mutex_;
    bool cancelled_ = false;
    async::promise<void> start_;
    async::promise<T> run_;
};

// Runs `start` as a task of the highest priority on `queue`; the promise
// follows the one `start` returns, or fails with what it throws. A cancel
// of the promise sets `run_cancelled` (the flag the run's stages check; may
// be null) before it does anything else.
template <typename T, typename Start>
async::promise<T> start_on_queue(const async::bg_queue& queue, Start start,
                                 std::shared_ptr<std::atomic<bool>> run_cancelled = {})
{
    auto [producer, consumer] = async::make_promise_handle<T>();
    auto link = std::make_shared<queued_run<T>>(std::move(run_cancelled));
    // The task and the run's continuation each hold the producer: should
    // both go without a result (the queue dropped the task, a cancel
    // stopped the run), the promise is settled as abandoned.
    auto queued = async::run_on_bg_queue(
        queue,
        [start = std::move(start), producer, link]() mutable {
            async::promise<T> running;
            try {
                running = start();
            } catch (...) {
                producer.set_exception(std::current_exception());
                return;
            }
            // The continuation leaves the run's promise here, where a cancel
            // still reaches it.
            running.then(
                [producer](async::result<T>&& outcome) {
                    if (outcome.has_exception()) {
                        producer.set_exception(outcome.exception());
                    } else if (outcome.is_cancelled()) {
                        producer.set_exception(std::make_exception_ptr(async::operation_cancelled()));
                    } else {
                        producer.set_value(std::move(outcome.value()));
                    }
                },
                async::targets::here());
            link->hold_run(std::move(running));
        },
        std::numeric_limits<std::int32_t>::max());
    link->hold_start(std::move(queued));
    return async::on_cancel(std::move(consumer), [link] { link->cancel(); });
}

} // namespace sqx::impl
