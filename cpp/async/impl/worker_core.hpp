#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "async/impl/pool_thread.hpp"
#include "async/impl/task_list.hpp"
#include "async/queue.hpp"

namespace async::impl {

// One thread's task lists, the lock that guards them and the condition the
// thread sleeps on: what each background worker and the main queue are made
// of. The lists and the stop flag are reached only with the lock held: every
// accessor takes the caller's lock as proof.
class worker_core {
public:
    using lock_type = std::unique_lock<std::mutex>;
    using clock = std::chrono::steady_clock;

    explicit worker_core(std::int32_t index) noexcept : index_(index) {}
    worker_core(const worker_core&) = delete;
    worker_core& operator=(const worker_core&) = delete;

    std::int32_t index() const noexcept { return index_; }

    lock_type lock() { return lock_type(mutex_); }
    lock_type try_lock() { return lock_type(mutex_, std::try_to_lock); }

    // `held` must hold this core's lock.
    task_list& tasks(const lock_type& held);
    bool stopping(const lock_type& held) const;

    // Queues `task` for `owner` and wakes the thread.
    void push(task_record task, queue::impl* owner);
    // The same with the lock the caller holds, which it releases before the
    // thread is woken.
    void push(lock_type& held, task_record task, queue::impl* owner);
    // Makes the sleeping thread re-check its lists.
    void wake();

    // Runs the next queued task with the lock released around it, handing
    // what escapes it to `owner`; false when nothing was queued.
    bool run_next(lock_type& held, queue::impl& owner);
    void wait(lock_type& held);
    std::cv_status wait_until(lock_type& held, clock::time_point deadline);

    // Starts the thread, running `body`; `thread_start_failed` when the
    // system refuses it.
    void start(std::function<void()> body);
    // Asks the thread to leave its loop and wakes it.
    void request_stop();
    // Waits for the thread to end; a thread that ends its own core is
    // detached instead, and leaves its loop once its task returns. False
    // when the pools were stopped for the exit before the thread ended (see
    // `pool_thread::join`): the thread may still touch the core and its
    // queue.
    [[nodiscard]] bool join();
    // In a forked child only the forking thread exists: the lock and the
    // condition are re-made in place, the thread is forgotten and the core
    // stays stopped.
    void forget_after_fork() noexcept;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    task_list tasks_;
    std::unique_ptr<pool_thread> thread_;
    const std::int32_t index_;
    bool stop_ = false;
};

} // namespace async::impl
