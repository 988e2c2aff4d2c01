#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <pthread.h>

#include "async/exception.hpp"

namespace async::impl {

// The stack of each worker and queue thread: the system's usual 8 MiB. The
// query compiler recurses once per level of an expression (up to the
// 1000 levels a query may nest) on these threads; at that bound the deepest
// query measured takes 2.6 MiB of stack.
inline constexpr std::size_t pool_thread_stack_bytes = std::size_t{8} << 20;

// The stack under a limit on the address space (or data size, or strict
// accounting of committed memory), where every thread's stack counts whole,
// touched or not: the fifty-odd threads of a 15-CPU machine's pools took
// 370 MiB of a 4 GB limit at 8 MiB each. Half of it still leaves the
// deepest query half again the stack it takes.
inline constexpr std::size_t limited_pool_thread_stack_bytes = std::size_t{4} << 20;

// The stack size threads start with: `limited_pool_thread_stack_bytes` when
// the process runs under such a limit, otherwise `pool_thread_stack_bytes`.
[[nodiscard]] std::size_t pool_thread_stack_size(bool memory_limited) noexcept;

// Set by a pool thread when its body has returned, before the thread's
// thread-local objects end; waited for on the steady clock.
class pool_thread_end {
public:
    void mark() noexcept;
    // True once marked, false when `step` passed first.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds step) noexcept;

private:
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

BASE_EXCEPTION_TEXT(thread_start_failed, exception, "Could not start a worker thread: {}", std::string_view);

// A thread of the runtime's own pools with a stack of
// `pool_thread_stack_size` for the process's limits. Not copyable; joined
// or detached explicitly.
class pool_thread {
public:
    // Starts `body`; `thread_start_failed` when the system refuses the
    // thread (out of memory or of threads), with nothing started.
    explicit pool_thread(std::function<void()> body);
    pool_thread(const pool_thread&) = delete;
    pool_thread& operator=(const pool_thread&) = delete;
    ~pool_thread();

    // Whether the calling thread is this one.
    [[nodiscard]] bool is_current() const noexcept;
    // Waits for the thread to end: true once it has. False, the thread left
    // as it is, once the pools are stopped for the exit while it still
    // runs: it may be in a task the stop bounds, which parks the thread
    // after it.
    [[nodiscard]] bool join() noexcept;
    void detach() noexcept;

private:
    std::shared_ptr<pool_thread_end> end_ = std::make_shared<pool_thread_end>();
    pthread_t handle_{};
    bool attached_ = true;
};

} // namespace async::impl
