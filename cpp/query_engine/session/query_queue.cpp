#include "query_engine/session/query_queue.hpp"

#include <algorithm>
#include <any>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "async/impl/pool_thread.hpp"
#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "base/out_of_memory.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/messages.hpp"

namespace query_engine {

namespace {

class queue_slot {
public:
    using thread_count_fn = std::int32_t (*)();

    explicit queue_slot(thread_count_fn threads) : threads_(threads), fork_marker_(std::make_shared<marker>())
    {
        base::register_atfork_handler(fork_marker_);
    }

    async::bg_queue get()
    {
        std::lock_guard guard(mutex_);
        // A forked child has no workers any more: the queue is remade here,
        // not in the fork handler, where no thread may start.
        if (fork_marker_->forked) {
            fork_marker_->forked = false;
            queue_.reset();
        }
        if (!queue_) {
            // Queries that follow one another run on the same worker: the
            // engine's code, its allocator's caches and the pages it used
            // last are still warm there, where a worker idle since an
            // earlier round made a short query or a grouping markedly slower.
            // One worker first: without it the queue cannot serve at all,
            // and a thread that cannot start for want of memory is told as
            // that, so the next query tries again.
            try {
                queue_.emplace(1, false, async::bg_queue::placement::packed);
            } catch (const async::impl::thread_start_failed& e) {
                throw base::out_of_memory(std::string("morvenic pg dialect query failed: ") + e.what());
            }
            started_ = 1;
        }
        if (started_ < threads_()) {
            grow();
        }
        return *queue_;
    }

private:
    // Starts the workers the queue still lacks. Where a thread cannot start
    // (no memory left for its stack), the queue serves with the workers it
    // has, and the next use tries again.
    void grow()
    {
        const auto wanted = threads_();
        try {
            queue_->set_thread_count(wanted);
            started_ = wanted;
        } catch (const std::exception& e) {
            if (auto* pool = async::bg_queue::of(*queue_)) {
                started_ = pool->thread_count();
            }
            log_message(2, "pg_morvenic: a query queue serves with %d of its %d threads: %s", started_, wanted,
                        e.what());
        }
    }

    struct marker final : base::atfork_handler {
        void child(std::any) override { forked = true; }
        bool forked = false;
    };

    thread_count_fn threads_;
    base::fork_safe_mutex mutex_;
    std::shared_ptr<marker> fork_marker_;
    std::optional<async::bg_queue> queue_;
    // The workers the queue has started.
    std::int32_t started_ = 0;
};

} // namespace

std::int32_t query_thread_count(unsigned hardware_concurrency) noexcept
{
    return static_cast<std::int32_t>(std::clamp(hardware_concurrency, 4u, 16u));
}

async::bg_queue query_queue()
{
    // Never destroyed: workers may still be finishing a query at exit.
    static auto* slot = new queue_slot([] { return query_thread_count(std::thread::hardware_concurrency()); });
    return slot->get();
}

async::bg_queue engine_helper_queue()
{
    // Never destroyed, as the query queue: a helper may still be leaving a
    // database at exit.
    static auto* slot = new queue_slot([] { return std::max(engine_threads().limit() - 1, 1); });
    return slot->get();
}

} // namespace query_engine
