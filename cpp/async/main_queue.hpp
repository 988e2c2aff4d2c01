#pragma once

#include <memory>

#include "async/impl/worker_core.hpp"
#include "async/queue.hpp"

namespace async {

// One dedicated thread, "MainQueueThread", for work that must be serialised:
// promise continuations, callbacks into Python, logging of errors.
class main_queue : public queue {
public:
    class impl;

    main_queue();
};

class main_queue::impl final : public queue::impl {
public:
    explicit impl(std::string name);
    ~impl() override;

    void child(std::any state) override;

    bool is_current_thread() const override;
    void wake_all() override;
    void push(::async::impl::task_record task) override;
    std::uint32_t pending_count() override;
    void clear() override;
    std::int32_t thread_count() override;
    bool detach(id_type& handle) override;
    std::int32_t priority(id_type& handle) override;
    void set_priority(id_type& handle, std::int32_t priority) override;
    void erase(id_type& handle) override;
    void erase_or_wait(id_type& handle) override;
    void wait(id_type& handle) override;

    void start();
    // Stops the queue's thread and waits for it to end, as the last handle
    // goes (see `delete_unless_stopped_for_exit`): false when the pools were
    // stopped for the exit before it ended.
    [[nodiscard]] bool end_threads();

    // Lends the queue's turn to the calling thread: true when nothing is
    // queued or running and the caller belongs to no queue, and from then on
    // the queue's thread starts no task and this thread counts as the
    // queue's until `take_turn_back`. False, changing nothing, otherwise.
    bool lend_turn();
    // Ends the turn `lend_turn` lent on this thread; the queue's thread then
    // runs what was queued meanwhile.
    void take_turn_back();

private:
    using core = ::async::impl::worker_core;

    void run(std::shared_ptr<core> c);
    // The slot of the task of `handle`, or -1.
    std::int32_t find(id_type& handle, const core::lock_type& held) const;

    // What the thread works on; shared with the thread so that the queue may
    // be released by a task running on it.
    std::shared_ptr<core> core_ = std::make_shared<core>(0);
    // Whether another thread has the queue's turn; reached only with the
    // core's lock held. The queue's thread reads it only while the core is
    // not stopping, when the queue is still alive (its destructor stops the
    // core and joins the thread before it goes).
    bool lent_ = false;
};

// The calling thread's turn at the main queue's work, for the scope of this
// object: taken when the queue's thread is idle (nothing queued or running)
// and the caller belongs to no queue, else not held and nothing changes.
// While held, work for the main queue dispatched from this thread runs here
// at once, and the queue's thread starts no task until the turn ends: the
// work so keeps the one-at-a-time order of the queue's own tasks, without
// the hand-off to its thread and the wake-up of the caller after it. Hold it
// only around work that could run as a main-queue task: nothing in it may
// block on other main-queue work (the queue's thread runs none meanwhile),
// as nothing on that thread may; nor wait on storage, since the caller's
// own interrupt is seen only once the turn is given back.
class main_queue_turn {
public:
    explicit main_queue_turn(const queue& main);
    ~main_queue_turn();
    main_queue_turn(const main_queue_turn&) = delete;
    main_queue_turn& operator=(const main_queue_turn&) = delete;

    [[nodiscard]] bool held() const noexcept { return lender_ != nullptr; }

private:
    // Keeps the queue alive for the turn; null when none was taken.
    std::shared_ptr<main_queue::impl> lender_;
};

} // namespace async
