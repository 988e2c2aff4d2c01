#include "py_core/lock_retake.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "async/exit_stop.hpp"

namespace py_core {

namespace {

// A thread raises `retaking` before it looks at `closed`, and the closing
// raises `closed` before it looks at `retaking` (all sequentially
// consistent): either the thread sees the gate closed, or the closing sees
// the thread and waits until it has the lock. Plain atomics, so that the
// gate holds no lock a fork could leave taken.
std::atomic<int> retaking{0};
std::atomic<bool> closed{false};
std::atomic<pthread_t> closing_thread{};
// The threads the interpreter had when the gate closed: those it may end
// as they come back. A thread made after (by a later exit handler, which
// may join it) passes. Written once, by the closing thread, before `closed`
// is raised; never freed. A thread state may be gone by the time its thread
// comes back (the interpreter frees the others' as it ends), so the gate
// looks at the thread, never at its state.
//
// A thread is known by its library id and its system (kernel) id together.
// The library id of a thread that ended is handed at once to the next
// thread started (it is where the thread's stack and descriptor lie, and
// those are kept for reuse), so alone it would take a late thread for one
// the interpreter had. The system id is never that of another live thread
// and is handed out again only once the system has gone round its id range
// (which a host starting threads fast can do within seconds): a late thread
// has both ids of a thread noted at the closing only if both came round at
// once, and then it parks as that thread would have.
struct noted_thread {
    std::atomic<unsigned long> id{0};
    std::atomic<unsigned long> system_id{0};
};
constexpr std::size_t most_threads_kept = 65536;
noted_thread threads_at_closing[most_threads_kept];
std::atomic<std::size_t> threads_at_closing_count{0};
// More threads than that were alive: every thread but the closing one parks.
std::atomic<bool> too_many_threads{false};

// A thread that waits longer than this for the lock is stuck elsewhere
// (waiting on something the closing thread holds, say); the exit goes on
// without it.
constexpr auto closing_wait = std::chrono::seconds(10);

// Notes the ids of the interpreter's threads. With the lock held:
// threads end and drop their states only with it, so the list holds still
// but for new states put at its head.
void note_threads_at_closing() noexcept
{
    std::size_t count = 0;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
         t = PyThreadState_Next(t)) {
        if (count == most_threads_kept) {
            too_many_threads.store(true);
            break;
        }
        auto& noted = threads_at_closing[count++];
        noted.id.store(t->thread_id, std::memory_order_relaxed);
        noted.system_id.store(t->native_thread_id, std::memory_order_relaxed);
    }
    threads_at_closing_count.store(count);
}

bool was_there_at_closing() noexcept
{
    if (too_many_threads.load()) {
        return true;
    }
    const unsigned long self = PyThread_get_thread_ident();
    const unsigned long system_self = PyThread_get_thread_native_id();
    const std::size_t count = threads_at_closing_count.load();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& noted = threads_at_closing[i];
        if (noted.id.load(std::memory_order_relaxed) == self &&
            noted.system_id.load(std::memory_order_relaxed) == system_self) {
            return true;
        }
    }
    return false;
}

bool is_closing_thread() noexcept
{
    return pthread_equal(closing_thread.load(), pthread_self()) != 0;
}

// Whether the interpreter may end the calling thread as it comes back: one
// it had when the gate closed, or a thread of the pools (whose thread states
// come and go with each call into Python). A thread an exit handler started
// after the closing is neither.
bool is_ended_at_exit() noexcept
{
    return async::runs_a_task() || was_there_at_closing();
}

} // namespace

void retake_interpreter_lock(PyThreadState* saved) noexcept
{
    retaking.fetch_add(1);
    if (closed.load() && !is_closing_thread() && is_ended_at_exit()) {
        retaking.fetch_sub(1);
        async::park_thread_for_good();
    }
    PyEval_RestoreThread(saved);
    retaking.fetch_sub(1);
}

void close_lock_retaking() noexcept
{
    closing_thread.store(pthread_self());
    note_threads_at_closing();
    closed.store(true);
    const auto until = std::chrono::steady_clock::now() + closing_wait;
    while (retaking.load() > 0 && std::chrono::steady_clock::now() < until) {
        PyThreadState* const self = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(self);
    }
}

void reset_lock_retaking_in_child() noexcept
{
    retaking.store(0);
    // A child forked by an exit handler's thread after the closing is a
    // process of its own, whose threads its own exit stops.
    closed.store(false);
}

} // namespace py_core
