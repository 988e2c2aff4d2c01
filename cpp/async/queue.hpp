#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <absl/functional/any_invocable.h>

#include "async/task.hpp"
#include "base/atfork_handler.hpp"

namespace async {

// Shared handle to a work queue: a background pool (`bg_queue`) or the main
// queue (`main_queue`). A default handle refers to no queue.
class queue {
public:
    class impl;

    // Handle of one queued task, owned by whoever submitted it. Filled in by
    // the queue when the task is pushed; `holder` turns null once the task is
    // gone (finished, erased or dropped), which is what waiting waits for.
    struct id_type {
        std::atomic<impl*> holder{nullptr};
        std::atomic<std::int32_t> worker{-1};
        std::atomic<std::int32_t> slot{-1};

        id_type() noexcept = default;
        id_type(const id_type&) = delete;
        id_type& operator=(const id_type&) = delete;
    };

    using error_handler = absl::AnyInvocable<void(std::exception_ptr) const>;

    queue() noexcept = default;
    explicit queue(std::shared_ptr<impl> implementation) noexcept : impl_(std::move(implementation)) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    impl* get() const noexcept { return impl_.get(); }
    const std::shared_ptr<impl>& shared() const noexcept { return impl_; }
    friend bool operator==(const queue& a, const queue& b) noexcept { return a.impl_ == b.impl_; }

    // Queues `task`; when `handle` is given the queue fills it in.
    void submit(task_function task, std::int32_t priority = 0, id_type* handle = nullptr) const;

    std::int32_t thread_count() const;
    // Queued tasks that have not started.
    std::uint32_t pending_count() const;
    // Drops every queued task that has not started, without running it.
    void clear() const;
    // Makes idle threads re-check their lists.
    void wake_all() const;
    bool is_current_thread() const;
    // Receives what escapes a task; without one the queue logs it.
    void set_error_handler(error_handler handler) const;

    // Operations through a task handle, on whichever queue holds the task.
    // When the task is gone: `priority` returns -1, `detach` false, and the
    // others do nothing.
    static std::int32_t priority(id_type& handle);
    static void set_priority(id_type& handle, std::int32_t priority);
    // Removes the task if it has not started; a running task is left alone.
    static void erase(id_type& handle);
    // Removes the task if it has not started, otherwise waits for it.
    static void erase_or_wait(id_type& handle);
    // Blocks until the task has finished or been dropped. Throws
    // `wait_on_same_thread` when the calling thread would have to run it.
    static void wait(id_type& handle);
    // Lets the task run without touching the handle again.
    static bool detach(id_type& handle);
    // For an owner that goes away: afterwards no queue writes to the handle.
    static void release_handle(id_type& handle);

private:
    std::shared_ptr<impl> impl_;
};

namespace impl {

// What is pushed onto a queue. Destroying a record that still refers to a
// handle releases the handle first, then destroys the callable.
struct task_record {
    task_function function;
    queue::id_type* handle = nullptr;
    std::int32_t priority = 0;

    task_record() noexcept = default;
    task_record(task_function f, queue::id_type* h, std::int32_t p) noexcept
        : function(std::move(f))
        , handle(h)
        , priority(p)
    {
    }
    task_record(task_record&& other) noexcept;
    task_record& operator=(task_record&& other) noexcept;
    ~task_record();

    // Marks the handle's task as gone and wakes its waiters.
    void release_handle() noexcept;
};

// Sets the handle's queue to null and wakes every thread waiting on it. The
// handle is not touched after the store becomes visible to its owner.
void release_task_handle(queue::id_type& handle) noexcept;

// Blocks while the handle's task is held by `holder`.
void wait_while_held(queue::id_type& handle, const queue::impl* holder);

// The queue whose thread is the calling thread, if any.
const queue::impl* current_thread_queue() noexcept;
void set_current_thread_queue(const queue::impl* q) noexcept;

// Whether work for `q` runs at once on the calling thread: it belongs to `q`,
// or `q` is empty.
inline bool runs_inline(const queue& q)
{
    return !q || q.is_current_thread();
}

// Runs `task` at once when `runs_inline(q)`, else submits it there with the
// urgent priority.
void run_or_enqueue(const queue& q, task_function task, queue::id_type* handle = nullptr);

} // namespace impl

// The implementation behind a queue handle. Queues are fork handlers: in a
// forked child they are dead and must be replaced.
class queue::impl : public base::atfork_handler {
public:
    explicit impl(std::string name);
    ~impl() override;

    const std::string& name() const noexcept { return name_; }

    std::any prepare() override;
    void parent(std::any state) override;

    virtual bool is_current_thread() const = 0;
    virtual void wake_all() = 0;
    virtual void push(::async::impl::task_record task) = 0;
    virtual std::uint32_t pending_count() = 0;
    virtual void clear() = 0;
    virtual std::int32_t thread_count() = 0;
    virtual bool detach(id_type& handle) = 0;
    virtual std::int32_t priority(id_type& handle) = 0;
    virtual void set_priority(id_type& handle, std::int32_t priority) = 0;
    virtual void erase(id_type& handle) = 0;
    virtual void erase_or_wait(id_type& handle) = 0;
    virtual void wait(id_type& handle) = 0;

    void set_error_handler(error_handler handler);
    // Hands an exception that escaped a task to the error handler, or logs it.
    void report_error(std::exception_ptr error) noexcept;

protected:
    bool forked() const noexcept { return forked_.load(std::memory_order_acquire); }
    // In a forked child: re-initialises this part's lock, sets the forked
    // flag and keeps the queue for good, so that no task of the parent's is
    // ever destroyed there.
    void mark_forked() noexcept;

private:
    std::string name_;
    std::mutex handler_mutex_;
    std::shared_ptr<const error_handler> handler_;
    std::atomic<bool> forked_{false};
};

// Process-wide handles, published by the process services. Replacing one
// releases the previous handle.
queue current_main_queue();
void set_current_main_queue(queue q);
queue general_bg_queue();
void set_general_bg_queue(queue q);

// True when no main queue exists or the caller is its thread.
bool is_main_thread();

// Runs `task` directly when no main queue exists or the caller is its thread,
// else posts it there with the urgent priority.
void run_on_main(task_function task);

// `run_on_main`, with the end of `task`: ready once it has run (or thrown),
// or once the main queue dropped it unrun. A caller that stops waiting for
// it leaves the end to the task, which keeps it for as long as it lives.
std::future<void> run_on_main_with_end(task_function task);

} // namespace async
