#include "py_core/lock_retake.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// A thread that waits longer than this for the lock is stuck elsewhere (in
// a Python callback, say); the exit goes on without it.
constexpr auto closing_wait = std::chrono::seconds(10);

bool is_closing_thread() noexcept
{
    return pthread_equal(closing_thread.load(), pthread_self()) != 0;
}

[[noreturn]] void park_for_good() noexcept
{
    for (;;) {
        ::pause();
    }
}

} // namespace

void retake_interpreter_lock(PyThreadState* saved) noexcept
{
    retaking.fetch_add(1);
    if (closed.load() && !is_closing_thread()) {
        retaking.fetch_sub(1);
        park_for_good();
    }
    PyEval_RestoreThread(saved);
    retaking.fetch_sub(1);
}

void close_lock_retaking() noexcept
{
    closing_thread.store(pthread_self());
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
}

} // namespace py_core
