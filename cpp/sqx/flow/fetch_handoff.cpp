/*
 * Joins the end of a fetch to the start of the cache computation by attaching a continuation to
 * the promise of a batch and its samples. compute_after_fetch logs the elapsed time and computes
 * inside the continuation; queue_compute_after_fetch wraps the same computation in a background
 * task and unwraps the nested promise that yields. Both go through compute_fetched, which consumes
 * the fetched tuple, so one tuple can be computed only once.
 */
#include "sqx/flow/fetch_handoff.hpp"

#include <limits>
#include <tuple>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/flow/compute_batch.hpp"

namespace sqx::impl {
namespace {

template <typename R>
async::promise<cache_list<R>> compute_fetched(const cache_computation& computation, fetched_batch&& fetched)
{
    auto& [batch, samples] = fetched;
    // The samples move into a shared const map, so the tasks of one computation can read a single
    // copy; the tuple's batch and samples are both left moved-from.
    return compute_batch_caches<R>(computation.workers, computation.statement, std::move(batch),
                                   std::make_shared<const query_core::data_map>(std::move(samples)),
                                   computation.parameter_sets, computation.row_limit, computation.run_cancelled);
}

} // namespace

void log_fetch_time(float seconds)
{
    base::logger_registry::log(base::log_level::debug, base::logger_names::sqx, "sqx fetch: {}", seconds);
}

void log_fetch_time(std::chrono::steady_clock::time_point start)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Nanoseconds are divided as floats: 250000000 becomes 0.25.
    log_fetch_time(static_cast<float>(elapsed) / 1000000000.0f);
}

template <typename R>
async::promise<cache_list<R>> compute_after_fetch(async::promise<fetched_batch> fetched, cache_computation computation,
                                                  std::chrono::steady_clock::time_point start)
{
    return std::move(fetched).then(
        [computation = std::move(computation), start](fetched_batch&& value) {
            // Logged before the computation starts, so the figure covers the fetch and the wait
            // for the samples but none of the computing.
            log_fetch_time(start);
            return compute_fetched<R>(computation, std::move(value));
        },
        impl::evaluation_target());
}

template <typename R>
async::promise<cache_list<R>> queue_compute_after_fetch(async::promise<fetched_batch> fetched,
                                                        cache_computation computation)
{
    return std::move(fetched).then(
        [computation = std::move(computation)](fetched_batch&& value) mutable -> async::promise<cache_list<R>> {
            if (!computation.workers || computation.workers.thread_count() <= 0) {
                // A task on a pool without workers would never run: the
                // computation itself answers (nothing to compute, or the
                // refusal of such a pool).
                return compute_fetched<R>(computation, std::move(value));
            }
            // The task takes its own copy of the computation, which shares the statement, view and
            // cancel flag by pointer, while the batch and samples are moved in. The lambda is
            // mutable so that it can move them on.
            auto task = async::run_on_bg_queue(
                computation.workers,
                [computation, value = std::move(value)]() mutable {
                    return compute_fetched<R>(computation, std::move(value));
                },
                std::numeric_limits<std::int32_t>::max());
            // The task hands over the promise of the computation, which the
            // result then follows.
            return std::move(task).then([](async::promise<cache_list<R>>&& inner) { return std::move(inner); },
                                        async::targets::here());
        },
        impl::evaluation_target());
}

// The template bodies are visible only here, so a further result type needs an instantiation here
// and a matching extern declaration in the header.
template async::promise<cache_list<all_t<long>>>
    compute_after_fetch<all_t<long>>(async::promise<fetched_batch>, cache_computation,
                                     std::chrono::steady_clock::time_point);
template async::promise<cache_list<order_t<long>>>
    compute_after_fetch<order_t<long>>(async::promise<fetched_batch>, cache_computation,
                                       std::chrono::steady_clock::time_point);
template async::promise<cache_list<all_t<long>>> queue_compute_after_fetch<all_t<long>>(async::promise<fetched_batch>,
                                                                                        cache_computation);
template async::promise<cache_list<order_t<long>>>
    queue_compute_after_fetch<order_t<long>>(async::promise<fetched_batch>, cache_computation);

} // namespace sqx::impl
