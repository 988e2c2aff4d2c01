#include "async/exit_stop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>

namespace async {

namespace {

// One per thread that has run a task, kept in a list that only grows and
// whose entries are never freed: the stop walks it while threads start and
// end, and a thread parked in a task holds its entry for good. A thread
// that ends gives its entry back for the next thread to take. Plain atomics
// throughout, so no lock can be left taken by a fork or held by a parked
// thread.
struct task_slot {
    std::atomic<bool> busy{false};
    std::atomic<bool> taken{true};
    task_slot* next = nullptr;
};

std::atomic<task_slot*> slots{nullptr};
std::atomic<bool> stopped{false};
// Raised as the stop returns, whether or not every task finished.
std::atomic<bool> stop_over{false};

task_slot* take_slot() noexcept
{
    for (auto* s = slots.load(); s != nullptr; s = s->next) {
        bool free = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return s;
        }
    }
    auto* s = new (std::nothrow) task_slot; // never freed: see `task_slot`
    if (s == nullptr) {
        return nullptr;
    }
    s->next = slots.load(std::memory_order_relaxed);
    // Pushed and read sequentially consistent, as the busy marks are: a stop
    // that misses a thread's first entry in its walk is seen by that thread
    // (see `stop_pools_for_exit`).
    while (!slots.compare_exchange_weak(s->next, s)) {
    }
    return s;
}

// The calling thread's entry and how deep it is in tasks. Plain data, never
// destroyed: a thread-local object destroyed at the thread's end after the
// entry went back may still run a task.
struct thread_tasks {
    task_slot* slot = nullptr;
    int depth = 0;
};

thread_local thread_tasks current;

// Gives the thread's entry back when the thread ends outside a task. A task
// run later in the thread's end takes an entry afresh, not the one another
// thread may have taken meanwhile.
struct entry_return {
    ~entry_return()
    {
        if (current.slot != nullptr && current.depth == 0) {
            current.slot->taken.store(false, std::memory_order_release);
            current.slot = nullptr;
        }
    }
};

thread_local entry_return give_back_at_thread_end;

// The calling thread's entry; null only when the system had no memory for
// it: the thread's tasks then go unmarked (the stop does not wait for them),
// and it still parks at the stop's checks.
task_slot* own_slot() noexcept
{
    if (current.slot == nullptr) {
        current.slot = take_slot();
        // Its first use arranges for the return at the thread's end.
        static_cast<void>(&give_back_at_thread_end);
    }
    return current.slot;
}

bool any_busy() noexcept
{
    for (auto* s = slots.load(); s != nullptr; s = s->next) {
        if (s->busy.load()) {
            return true;
        }
    }
    return false;
}

} // namespace

bool stop_pools_for_exit(std::chrono::milliseconds bound) noexcept
{
    // A thread marks itself busy before it looks at `stopped`, and the stop
    // raises `stopped` before it looks at the marks (all sequentially
    // consistent): either the thread sees the stop and parks, or the stop
    // sees it busy and waits.
    stopped.store(true);
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (!any_busy()) {
            stop_over.store(true, std::memory_order_release);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            stop_over.store(true, std::memory_order_release);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool pools_stopped_for_exit() noexcept
{
    return stopped.load(std::memory_order_acquire);
}

void forget_running_tasks_in_child() noexcept
{
    for (auto* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        if (s != current.slot) {
            s->busy.store(false);
            s->taken.store(false);
        }
    }
}

void park_thread_for_good() noexcept
{
    if (current.slot != nullptr) {
        current.slot->busy.store(false, std::memory_order_release);
    }
    for (;;) {
        ::pause();
    }
}

bool runs_a_task() noexcept
{
    return current.depth > 0;
}

namespace impl {

void enter_task() noexcept
{
    if (current.depth++ == 0) {
        // The entry is taken at the thread's first task, never again.
        if (auto* s = own_slot(); s != nullptr) {
            s->busy.store(true);
        }
    }
    if (stopped.load()) {
        park_thread_for_good();
    }
}

void leave_task() noexcept
{
    if (--current.depth == 0 && current.slot != nullptr) {
        current.slot->busy.store(false, std::memory_order_release);
    }
    if (stopped.load(std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

void park_if_stopped_in_task() noexcept
{
    if (current.depth > 0 && stopped.load(std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

void park_if_stop_is_over() noexcept
{
    if (stop_over.load(std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

void park_if_stopped() noexcept
{
    if (stopped.load(std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

} // namespace impl

} // namespace async
