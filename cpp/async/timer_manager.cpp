#include "async/timer_manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "async/exit_stop.hpp"
#include "async/impl/failure_scope.hpp"

namespace async {

namespace {

std::int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// now + ms, saturating at the largest value.
std::int64_t after_ms(std::int64_t now_ns, std::int64_t ms)
{
    std::int64_t ns = 0;
    std::int64_t at = 0;
    if (__builtin_mul_overflow(ms, std::int64_t{1000000}, &ns) || __builtin_add_overflow(now_ns, ns, &at)) {
        return ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return at;
}

std::atomic<timer_manager::impl*> current_instance{nullptr};

// The child of a fork has no timer thread: it gets a fresh manager, and the
// old one is left untouched (its lock may have been held at the fork).
void replace_instance_in_child()
{
    current_instance.store(new timer_manager::impl, std::memory_order_release);
}

struct instance_owner {
    instance_owner()
    {
        current_instance.store(new timer_manager::impl, std::memory_order_release);
        pthread_atfork(nullptr, nullptr, &replace_instance_in_child);
    }
    // The manager is never destroyed: threads that still run while the
    // process exits may schedule or cancel timers.
};

} // namespace

timer_manager::impl& timer_manager::instance()
{
    static instance_owner owner;
    return *current_instance.load(std::memory_order_acquire);
}

timer_manager::timer_id timer_manager::add(std::int64_t delay_ms, std::int64_t duration_ms, callback cb,
                                           std::int32_t priority)
{
    return instance().add(delay_ms, duration_ms, std::move(cb), priority);
}

timer_manager::timer_id timer_manager::schedule(std::int64_t delay_ms, callback cb, std::int32_t priority)
{
    return instance().add(delay_ms, delay_ms, std::move(cb), priority);
}

void timer_manager::cancel(timer_id id)
{
    instance().cancel(id);
}

void timer_manager::start()
{
    instance().start();
}

timer_manager::impl::impl() = default;

timer_manager::impl::~impl()
{
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread && thread->joinable()) {
        thread->join();
    }
}

std::int32_t timer_manager::impl::live_count()
{
    std::lock_guard lock(mutex_);
    return live_count_;
}

timer_manager::timer_id timer_manager::impl::add(std::int64_t delay_ms, std::int64_t duration_ms, callback cb,
                                                 std::int32_t priority)
{
    std::unique_lock lock(mutex_);
    const std::int64_t now = monotonic_ns();
    std::uint32_t slot;
    if (free_head_ < 0) {
        slot = static_cast<std::uint32_t>(~free_head_);
        free_head_ = slots_[slot].next_free;
    } else {
        slots_.emplace_back();
        slot = static_cast<std::uint32_t>(slots_.size() - 1);
    }
    auto& t = slots_[slot];
    t.due_ns = after_ms(now, delay_ms);
    t.end_ns = after_ms(now, duration_ms);
    t.interval_ms = delay_ms;
    t.cb = std::move(cb);
    t.priority = priority;
    t.generation = ++generation_;
    t.live = true;
    t.cancelled = false;
    ++live_count_;
    push_time(slot);
    const timer_id id = slot | (static_cast<std::uint64_t>(t.generation) << 32);
    if (!stop_) {
        if (thread_) {
            cv_.notify_one();
        } else {
            thread_ = std::make_unique<std::thread>([this] { run(); });
        }
    }
    return id;
}

void timer_manager::impl::start()
{
    std::lock_guard lock(mutex_);
    if (!stop_ && !thread_) {
        thread_ = std::make_unique<std::thread>([this] { run(); });
    }
}

void timer_manager::impl::cancel(timer_id id)
{
    const auto slot = static_cast<std::uint32_t>(id & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(id >> 32);
    std::lock_guard lock(mutex_);
    if (slot < slots_.size() && slots_[slot].live && slots_[slot].generation == generation) {
        slots_[slot].cancelled = true;
    }
}

void timer_manager::impl::free_slot(std::uint32_t slot)
{
    auto& t = slots_[slot];
    t.live = false;
    t.cancelled = false;
    t.next_free = free_head_;
    free_head_ = ~static_cast<std::int32_t>(slot);
    --live_count_;
}

void timer_manager::impl::push_time(std::uint32_t slot)
{
    time_heap_.push_back(slot);
    std::push_heap(time_heap_.begin(), time_heap_.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return slots_[a].due_ns > slots_[b].due_ns; });
}

std::uint32_t timer_manager::impl::pop_time()
{
    std::pop_heap(time_heap_.begin(), time_heap_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return slots_[a].due_ns > slots_[b].due_ns; });
    const auto slot = time_heap_.back();
    time_heap_.pop_back();
    return slot;
}

namespace {

// Among due timers: higher priority first, then the one due earlier.
struct ready_order {
    template <typename Slots>
    static bool before(const Slots& slots, std::uint32_t a, std::uint32_t b)
    {
        if (slots[a].priority != slots[b].priority) {
            return slots[a].priority < slots[b].priority;
        }
        return slots[a].due_ns > slots[b].due_ns;
    }
};

} // namespace

void timer_manager::impl::push_ready(std::uint32_t slot)
{
    ready_heap_.push_back(slot);
    std::push_heap(ready_heap_.begin(), ready_heap_.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return ready_order::before(slots_, a, b); });
}

std::uint32_t timer_manager::impl::pop_ready()
{
    std::pop_heap(ready_heap_.begin(), ready_heap_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return ready_order::before(slots_, a, b); });
    const auto slot = ready_heap_.back();
    ready_heap_.pop_back();
    return slot;
}

void timer_manager::impl::run()
{
    pthread_setname_np(pthread_self(), "TimerThread");
    std::vector<callback> discarded;
    std::unique_lock lock(mutex_);
    auto drop = [&](std::uint32_t slot) {
        discarded.push_back(std::move(slots_[slot].cb));
        free_slot(slot);
    };
    // Callbacks of removed timers are destroyed without the lock.
    auto flush = [&] {
        if (!discarded.empty()) {
            lock.unlock();
            discarded.clear();
            lock.lock();
        }
    };
    while (!stop_) {
        // Once the pools are stopped no callback runs again, and the ends of
        // cancelled timers' captures, which the thread would still drop, may
        // reach objects the process's last teardown destroys: the thread
        // parks instead, holding no lock, as it comes back from a wait or a
        // callback.
        if (pools_stopped_for_exit()) {
            lock.unlock();
            ::async::impl::park_if_stopped();
        }
        const std::int64_t now = monotonic_ns();
        while (!time_heap_.empty() && slots_[time_heap_.front()].due_ns <= now) {
            const auto slot = pop_time();
            if (slots_[slot].cancelled) {
                drop(slot);
            } else {
                push_ready(slot);
            }
        }
        if (ready_heap_.empty()) {
            flush();
            if (stop_ || !ready_heap_.empty()) {
                continue;
            }
            if (time_heap_.empty()) {
                cv_.wait(lock);
            } else {
                const auto due =
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(slots_[time_heap_.front()].due_ns));
                cv_.wait_until(lock, due);
            }
            continue;
        }
        const auto slot = pop_ready();
        if (slots_[slot].cancelled) {
            drop(slot);
            continue;
        }
        callback cb = std::move(slots_[slot].cb);
        lock.unlock();
        discarded.clear();
        std::exception_ptr failure;
        // At process exit the thread parks here, or after the callback.
        ::async::impl::enter_task();
        try {
            cb();
        } catch (...) {
            failure = std::current_exception();
        }
        // A callback the stop gave up on parks here with its captures for
        // good. What they hold goes with the process (descriptors, file
        // locks), and a storage lock a renewal was writing ages out as if
        // its holder had ended.
        ::async::impl::begin_task_end();
        if (failure) {
            ::async::impl::log_undelivered(failure, "a timer callback");
        }
        // The callback's captures end, or go back to its timer, before the
        // thread leaves it: the stop waits for that.
        lock.lock();
        auto& t = slots_[slot];
        const std::int64_t end = monotonic_ns();
        if (t.cancelled || end >= t.end_ns) {
            // The captures of a callback that threw go under its error: the
            // producer handles among them settle their waiters with it.
            free_slot(slot);
            lock.unlock();
            {
                const ::async::impl::failure_scope scope(failure);
                cb = nullptr;
            }
            ::async::impl::leave_task();
            lock.lock();
        } else {
            t.cb = std::move(cb);
            t.due_ns = after_ms(end, t.interval_ms);
            push_time(slot);
            // Holding the lock: the thread parks at the loop's next check.
            ::async::impl::leave_task_unparked();
        }
    }
}

} // namespace async
