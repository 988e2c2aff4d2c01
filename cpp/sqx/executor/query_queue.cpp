#include "sqx/executor/query_queue.hpp"

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/bg_queue.hpp"
#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/queued_start.hpp"

namespace sqx {
namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

class query_queue_state {
public:
    query_queue_state() : fork_marker_(std::make_shared<marker>()) { base::register_atfork_handler(fork_marker_); }

    void set_count(std::int32_t count)
    {
        std::lock_guard guard(mutex_);
        refresh_after_fork();
        if (queue_) {
            queue_->set_thread_count(count);
        } else {
            queue_.emplace(count);
        }
        count_ = count;
    }

    std::int32_t count()
    {
        std::lock_guard guard(mutex_);
        return queue_ ? count_ : 0;
    }

    // A handle to the live queue, or none.
    std::optional<async::bg_queue> queue()
    {
        std::lock_guard guard(mutex_);
        refresh_after_fork();
        return queue_;
    }

private:
    // Set in a forked child, whose queue has no threads any more; the queue
    // is remade by the next call rather than inside the fork handler, where
    // no thread may start.
    struct marker final : base::atfork_handler {
        void child(std::any) override { forked = true; }
        bool forked = false;
    };

    void refresh_after_fork()
    {
        if (fork_marker_->forked) {
            fork_marker_->forked = false;
            if (queue_) {
                queue_.emplace(count_);
            }
        }
    }

    base::fork_safe_mutex mutex_;
    std::shared_ptr<marker> fork_marker_;
    std::optional<async::bg_queue> queue_;
    std::int32_t count_ = 0;
};

query_queue_state& state()
{
    static query_queue_state s;
    return s;
}

} // namespace

void set_max_num_parallel_queries(std::int32_t count)
{
    if (count < 1) {
        throw exception("The number of parallel queries must be at least 1.");
    }
    state().set_count(count);
}

std::int32_t max_num_parallel_queries()
{
    return state().count();
}

std::optional<async::bg_queue> query_queue()
{
    return state().queue();
}

async::promise<view_ptr> start_query(query_start start)
{
    return start_query(std::move(start), nullptr);
}

async::promise<view_ptr> start_query(query_start start, std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    auto queue = state().queue();
    if (!queue) {
        // The start has returned before anyone can cancel: the run's own
        // promise reaches the flag.
        return start();
    }
    return impl::start_on_queue<view_ptr>(*queue, std::move(start), std::move(run_cancelled));
}

} // namespace sqx
