#include "async/impl/worker_core.hpp"

#include <new>
#include <utility>
#include <vector>

#include "async/exit_stop.hpp"
#include "async/impl/failure_scope.hpp"
#include "async/impl/handle_users.hpp"

#include "base/assert.hpp"

namespace async::impl {

namespace {

void require_held(const worker_core::lock_type& held, const std::mutex* mutex)
{
    MORVENIC_ASSERT(held.mutex() == mutex && held.owns_lock(),
                    "a worker's task lists are reached only with its lock held");
}

// The task the calling thread is running, from the lists of which core.
struct running_task {
    const worker_core* core = nullptr;
    std::int32_t slot = -1;
};

thread_local running_task running;

} // namespace

std::int32_t running_slot_of(const worker_core& core) noexcept
{
    return running.core == &core ? running.slot : -1;
}

void release_for_destruction(worker_core& core, std::vector<task_record>& dropped)
{
    auto lock = core.lock();
    auto& tasks = core.tasks(lock);
    for (auto& task : tasks.take_all()) {
        task.release_handle();
        dropped.push_back(std::move(task));
    }
    if (const auto slot = running_slot_of(core); slot >= 0) {
        // The task released the queue and is finishing: its slot is freed
        // later, without a handle to release.
        tasks.detach(slot);
    }
}

task_list& worker_core::tasks(const lock_type& held)
{
    require_held(held, &mutex_);
    return tasks_;
}

bool worker_core::stopping(const lock_type& held) const
{
    require_held(held, &mutex_);
    return stop_;
}

void worker_core::push(task_record task, queue::impl* owner)
{
    {
        std::lock_guard guard(mutex_);
        tasks_.insert(std::move(task), owner, index_);
    }
    cv_.notify_one();
}

void worker_core::push(lock_type& held, task_record task, queue::impl* owner)
{
    require_held(held, &mutex_);
    tasks_.insert(std::move(task), owner, index_);
    held.unlock();
    cv_.notify_one();
}

void worker_core::wake()
{
    {
        std::lock_guard guard(mutex_);
    }
    cv_.notify_all();
}

bool worker_core::run_next(lock_type& held, queue::impl& owner)
{
    require_held(held, &mutex_);
    task_function callable;
    const std::int32_t slot = tasks_.start_next(callable);
    if (slot < 0) {
        return false;
    }
    held.unlock();
    // At process exit the thread parks here, or after the task, for good.
    enter_task();
    const auto outer = std::exchange(running, running_task{this, slot});
    bool failed = false;
    try {
        callable();
    } catch (...) {
        failed = true;
        begin_task_end();
        // The task's captures go under its error: the producer handles among
        // them settle their waiters with it. Destroying the callable may
        // release `owner`, which is told first.
        const auto error = std::current_exception();
        owner.report_error(error);
        try {
            const failure_scope scope(error);
            callable = nullptr;
        } catch (...) {
        }
    }
    if (!failed) {
        begin_task_end();
        // Destroying the callable may release `owner`: from here on only this
        // core is touched.
        callable = nullptr;
    }
    running = outer;
    leave_task();
    held.lock();
    tasks_.finish(slot);
    return true;
}

void worker_core::wait(lock_type& held)
{
    require_held(held, &mutex_);
    cv_.wait(held);
}

std::cv_status worker_core::wait_until(lock_type& held, clock::time_point deadline)
{
    require_held(held, &mutex_);
    return cv_.wait_until(held, deadline);
}

void worker_core::start(std::function<void()> body)
{
    std::lock_guard guard(mutex_);
    thread_ = std::make_unique<pool_thread>(std::move(body));
}

void worker_core::request_stop()
{
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool worker_core::join()
{
    std::unique_ptr<pool_thread> thread;
    {
        std::lock_guard guard(mutex_);
        thread = std::move(thread_);
    }
    if (!thread) {
        return true; // never started, already joined, or forgotten in a forked child
    }
    if (thread->is_current()) {
        thread->detach();
        return true;
    }
    // A thread not joined is detached as its handle goes.
    return thread->join();
}

void worker_core::forget_after_fork() noexcept
{
    new (&mutex_) std::mutex;
    new (&cv_) std::condition_variable;
    stop_ = true;
    (void)thread_.release();
}

} // namespace async::impl
