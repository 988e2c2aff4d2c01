#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <absl/functional/any_invocable.h>

namespace async {

// Runs callbacks after a delay, once or repeatedly, on one timer thread
// ("TimerThread") that starts with the first timer, or earlier with
// `start`. Callbacks must be short: real work is posted to a queue.
class timer_manager {
public:
    // Low 32 bits: slot index; high 32 bits: generation of the add.
    using timer_id = std::uint64_t;
    using callback = absl::AnyInvocable<void()>;

    class impl;

    // The process-wide manager; replaced by a fresh one in a forked child.
    static impl& instance();

    // Runs `cb` after `delay_ms`, then again `delay_ms` after the end of each
    // run, until `duration_ms` have passed since the add (checked after each
    // run, so at least one run happens).
    static timer_id add(std::int64_t delay_ms, std::int64_t duration_ms, callback cb, std::int32_t priority = 0);
    // One run after `delay_ms`.
    static timer_id schedule(std::int64_t delay_ms, callback cb, std::int32_t priority = 0);
    // The timer never runs again; stale identifiers are ignored.
    static void cancel(timer_id id);
    // Starts the timer thread now unless it runs already, so that the first
    // timer does not create a thread on the path of the operation that sets
    // it (a process starts it with its pools).
    static void start();
};

class timer_manager::impl {
public:
    impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    // Stops and joins the thread; pending timers never run.
    ~impl();

    timer_id add(std::int64_t delay_ms, std::int64_t duration_ms, callback cb, std::int32_t priority);
    void cancel(timer_id id);
    // Starts the thread unless it runs or the manager is stopping. Throws
    // std::system_error when no thread can be made; the first timer then
    // tries again.
    void start();

    // Timers added and not yet removed.
    std::int32_t live_count();

private:
    struct timer_slot {
        std::int64_t due_ns = 0;
        std::int64_t end_ns = 0;
        std::int64_t interval_ms = 0;
        callback cb;
        std::int32_t priority = 0;
        std::uint32_t generation = 0;
        std::int32_t next_free = 0;
        bool live = false;
        bool cancelled = false;
    };

    void run();
    void free_slot(std::uint32_t slot);
    void push_time(std::uint32_t slot);
    std::uint32_t pop_time();
    void push_ready(std::uint32_t slot);
    std::uint32_t pop_ready();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<timer_slot> slots_;
    std::int32_t free_head_ = 0; // bit-inverted; non-negative when empty
    std::int32_t live_count_ = 0;
    std::uint32_t generation_ = 0;
    std::deque<std::uint32_t> time_heap_;  // min-heap on due time
    std::deque<std::uint32_t> ready_heap_; // max-heap on priority
    std::unique_ptr<std::thread> thread_;
    bool stop_ = false;
};

} // namespace async
