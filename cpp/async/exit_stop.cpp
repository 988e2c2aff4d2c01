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
//
// What the thread does is one state, changed by the thread and, once the
// bound has run out, by the stop, each only from the state it expects: a
// task's end either begins before the stop gives up on the task (the stop
// then waits for the task's captures to end) or the stop gives up first
// (the thread then parks before it ends them).
enum task_state : unsigned {
    // Outside any task.
    idle,
    // In a task or a timer callback.
    running,
    // Back from one, ending its captures or reporting its error.
    ending,
    // Given up on by the stop while running: the thread parks at the task's
    // end.
    given_up,
};

struct task_slot {
    std::atomic<unsigned> state{idle};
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
    // Pushed and read sequentially consistent, as the task states are: a stop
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

bool any_in_task() noexcept
{
    for (auto* s = slots.load(); s != nullptr; s = s->next) {
        // One given up on by an earlier stop still runs: a later stop waits
        // for it too.
        if (s->state.load() != idle) {
            return true;
        }
    }
    return false;
}

// Gives up on every task still running (its thread parks before the task's
// end); says whether any task is ending meanwhile.
bool give_up_on_running_tasks() noexcept
{
    bool any_ending = false;
    for (auto* s = slots.load(); s != nullptr; s = s->next) {
        unsigned state = running;
        if (!s->state.compare_exchange_strong(state, given_up) && state == ending) {
            any_ending = true;
        }
    }
    return any_ending;
}

} // namespace

bool stop_pools_for_exit(std::chrono::milliseconds bound) noexcept
{
    // A thread marks itself running before it looks at `stopped`, and the
    // stop raises `stopped` before it looks at the marks (all sequentially
    // consistent): either the thread sees the stop and parks, or the stop
    // sees it running and waits.
    stopped.store(true);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (any_in_task()) {
        if (std::chrono::steady_clock::now() >= until) {
            // A task that came back in time is let end its captures, for as
            // long again at most (a destructor that does not return does not
            // keep the process from ending either); a nested task's thread
            // that goes back to the task around it is given up on then.
            const auto ending_until = std::chrono::steady_clock::now() + bound;
            while (give_up_on_running_tasks() && std::chrono::steady_clock::now() < ending_until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            stop_over.store(true, std::memory_order_release);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop_over.store(true, std::memory_order_release);
    return true;
}

bool pools_stopped_for_exit() noexcept
{
    return stopped.load(std::memory_order_acquire);
}

void forget_running_tasks_in_child() noexcept
{
    for (auto* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        if (s != current.slot) {
            s->state.store(idle);
            s->taken.store(false);
        }
    }
}

void park_thread_for_good() noexcept
{
    if (current.slot != nullptr) {
        current.slot->state.store(idle, std::memory_order_release);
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
            s->state.store(running);
        }
    }
    if (stopped.load()) {
        park_thread_for_good();
    }
}

void begin_task_end() noexcept
{
    auto* const s = current.slot;
    if (s == nullptr) {
        if (stop_over.load(std::memory_order_acquire)) {
            park_thread_for_good();
        }
        return;
    }
    unsigned state = running;
    if (!s->state.compare_exchange_strong(state, ending, std::memory_order_acq_rel, std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

void leave_task_unparked() noexcept
{
    if (auto* const s = current.slot; s != nullptr) {
        // Back in the task around it, if any: the stop may give up on that
        // one again.
        s->state.store(--current.depth == 0 ? idle : running, std::memory_order_release);
    } else {
        --current.depth;
    }
}

void leave_task() noexcept
{
    leave_task_unparked();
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

void park_if_stopped() noexcept
{
    if (stopped.load(std::memory_order_acquire)) {
        park_thread_for_good();
    }
}

} // namespace impl

} // namespace async
