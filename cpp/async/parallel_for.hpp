#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"
#include "async/queue.hpp"

namespace async {

namespace impl {

// Shared by every part of one loop. Indices are claimed one at a time; the
// loop completes once no claimed iteration is still running and either the
// range is exhausted or the loop stopped (first failure or cancellation).
template <typename F>
struct parallel_loop_t {
    std::optional<F> body;
    std::atomic<std::int64_t> next{0};
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::atomic<std::int32_t> active{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};
    // Written once, by the part that set `failed`.
    std::exception_ptr error;
};

template <typename F>
using loop_state = shared_state<void, parallel_loop_t<F>>;

// One part of the loop: claims and runs iterations until there are none.
template <typename F>
void run_loop_part(loop_state<F>& s)
{
    auto& loop = s.extra;
    loop.active.fetch_add(1, std::memory_order_acq_rel);
    while (!loop.stopped.load(std::memory_order_acquire)) {
        const std::int64_t i = loop.next.fetch_add(1, std::memory_order_acq_rel);
        if (i >= loop.end) {
            break;
        }
        try {
            (*loop.body)(i);
        } catch (...) {
            if (!loop.failed.exchange(true, std::memory_order_acq_rel)) {
                loop.error = std::current_exception();
            }
            loop.stopped.store(true, std::memory_order_release);
        }
    }
    if (loop.active.fetch_sub(1, std::memory_order_acq_rel) != 1 ||
        loop.finished.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The last part out: nothing claimed is still running.
    if (loop.failed.load(std::memory_order_acquire)) {
        store_exception(s, loop.error);
    } else {
        store_value(s, void_value{});
    }
}

// The holder kind of a loop: cancelling stops the claiming of indices.
template <typename F>
class parallel_loop_promise : public handle_base<void, parallel_loop_t<F>> {
public:
    using handle_base<void, parallel_loop_t<F>>::handle_base;

    bool cancel() const
    {
        this->data()->extra.stopped.store(true, std::memory_order_release);
        return cancel_state(*this->data(), cancel_mode::normal);
    }

    float progress() const
    {
        auto& loop = this->data()->extra;
        if (state_is_ready(*this->data())) {
            return 1.0f;
        }
        const std::int64_t claimed = std::min(loop.next.load(std::memory_order_relaxed), loop.end) - loop.begin;
        return static_cast<float>(claimed) / static_cast<float>(loop.end - loop.begin);
    }
};

// The number of parts and whether the caller runs one itself (when it is a
// worker of `q`, or there is no pool).
struct loop_plan {
    std::int32_t queued_parts;
    bool run_inline;
};
loop_plan plan_loop(const queue& q);

} // namespace impl

// Calls `body(i)` for every i in [begin, end) on the general background
// queue, one index at a time per worker, and returns one promise for the
// loop. It fails with the first exception of the body; after a failure or a
// cancellation no further index is started, and the promise completes only
// once no iteration is running any more. Called from a worker of the general
// queue, the caller runs a part of the loop itself, so waiting for the loop
// there never depends on work queued behind the caller.
template <typename F>
promise<void> parallel_for(std::int64_t begin, std::int64_t end, F&& body)
{
    using B = std::decay_t<F>;
    if (begin >= end) {
        return make_fulfilled_void();
    }
    auto s = ::async::impl::allocate_state<impl::loop_state<B>>();
    s->extra.body.emplace(std::forward<F>(body));
    s->extra.next.store(begin, std::memory_order_relaxed);
    s->extra.begin = begin;
    s->extra.end = end;
    promise<void> p(std::make_unique<impl::concrete_holder_<void, impl::parallel_loop_promise<B>>>(s));
    const queue q = general_bg_queue();
    const impl::loop_plan plan = impl::plan_loop(q);
    // No more parts than indices for them to claim.
    const std::int64_t parts = std::min<std::int64_t>(plan.queued_parts, end - begin - (plan.run_inline ? 1 : 0));
    bool run_here = plan.run_inline;
    try {
        for (std::int64_t i = 0; i < parts; ++i) {
            q.submit(
                [s, snapshot = base::capture_trace_context()] {
                    auto scope = base::activate_trace_context(snapshot);
                    impl::run_loop_part(*s);
                },
                urgent_priority);
        }
    } catch (...) {
        // The parts queued already run the body, whose captures the caller
        // keeps until the loop's promise completes: the loop is not left by
        // the failure, and this thread claims the indices in their stead.
        run_here = true;
    }
    if (run_here) {
        impl::run_loop_part(*s);
    }
    return p;
}

} // namespace async
