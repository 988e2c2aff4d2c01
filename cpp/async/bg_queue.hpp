#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "async/impl/task_list.hpp"
#include "async/impl/worker_core.hpp"
#include "async/queue.hpp"
#include "async/system_memory_checker.hpp"

namespace async {

// A pool of worker threads named B_0, B_1, ..., each with its own task lists.
// A push hands its task to a free worker (see `placement`), or, when every
// worker is busy, queues it round-robin; idle workers steal from the others.
class bg_queue : public queue {
public:
    class impl;

    // Which free worker a push hands its task to.
    enum class placement : std::uint8_t {
        // The first free one from the round-robin turn on: tasks spread over
        // every worker.
        spread,
        // The free one of lowest index: tasks that come one or a few at a
        // time keep landing on the same threads, whose caches and allocator
        // state are still warm from the task before.
        packed,
    };

    // A pool of `thread_count` workers (at least one). A memory-observing pool
    // holds back its workers under memory pressure.
    explicit bg_queue(std::int32_t thread_count, bool observe_memory = false, placement where = placement::spread);

    // The pool behind a handle made by this class, or null.
    static impl* of(const queue& q) noexcept;

    // Resizes the pool (at least one worker). Tasks queued on retired workers
    // move to the remaining ones.
    void set_thread_count(std::int32_t thread_count) const;
};

class bg_queue::impl final : public queue::impl, public system_memory_checker::consumer_observer {
public:
    impl(std::string name, bool observe_memory, placement where = placement::spread);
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

    void set_allowed(bool allowed) override;
    bool has_paused_worker() override;

    // Grows or shrinks the pool to `n` workers (at least one).
    void add_threads(std::int32_t n);

    bool observes_memory() const noexcept { return observes_memory_; }

    // Stops the workers and waits for their threads to end, as the last
    // handle goes (see `delete_unless_stopped_for_exit`): false when the
    // pools were stopped for the exit before they all ended.
    [[nodiscard]] bool end_threads();

    // Runs `while_held` with the lock of worker `index` taken, as another
    // thread's look at that worker (a push, a steal, a lookup) takes it for
    // a moment. The pool never calls it: tests hold a free worker's lock
    // through it to pin down what a push does at that moment.
    void with_worker_locked(std::int32_t index, const std::function<void()>& while_held);

private:
    struct worker final : ::async::impl::worker_core {
        using worker_core::worker_core;
        std::atomic<bool> paused{false};
        // Written with the worker's lock held: set by its own thread once
        // its own lists come up empty, before it looks to steal and sleeps;
        // cleared as it starts a task, or by the push that hands it one. A
        // push reads it with the lock to tell a free worker, and without it
        // to skip busy ones and to reach one that went idle after the push
        // looked (see `push`).
        std::atomic<bool> idle{false};
        // Set by the worker's own thread, with its lock held, while it waits
        // for work.
        std::atomic<bool> sleeping{false};
        // Set by a push that queued a task on another worker while this one
        // was idle; the worker looks again instead of sleeping.
        std::atomic<bool> look_again{false};
    };
    using worker_ptr = std::shared_ptr<worker>;

    void run_worker(worker_ptr self);
    bool steal_into(worker& thief, worker::lock_type& thief_lock);
    // Whether `w`, locked by `held`, runs nothing, holds nothing queued and
    // is not held back.
    static bool is_free(worker& w, const worker::lock_type& held);
    // Queues `task` on `w` and wakes it when `w`, locked by `held`, is free;
    // otherwise leaves `task` as it was.
    bool hand_to_free(worker& w, worker::lock_type& held, ::async::impl::task_record& task);
    // Has the idle workers other than `queued_on` look again, waking those
    // that sleep, so that one steals what was just queued there.
    void ask_idle_workers_to_look_again(const worker& queued_on);
    bool must_hold_back(worker& self, worker::lock_type& lock);
    // False when the pools were stopped for the exit before every thread of
    // `retired` ended.
    bool stop_and_join(const std::vector<worker_ptr>& retired);

    // Calls `action(tasks, slot, worker)` with the worker that holds the task
    // of `handle` locked; returns false when no worker holds it.
    template <typename Action>
    bool with_task(id_type& handle, Action&& action);

    const bool observes_memory_;
    const placement placement_;
    const std::shared_ptr<system_memory_checker::impl> checker_;
    std::mutex resize_mutex_;
    mutable std::shared_mutex table_mutex_;
    std::vector<worker_ptr> workers_;
    std::atomic<std::uint32_t> round_robin_{0};
    std::atomic<bool> memory_allowed_{true};
    // Serialises the decision to hold back, so exactly one worker keeps going.
    std::mutex pause_mutex_;
};

} // namespace async
