#include "async/impl/pool_thread.hpp"

#include <cxxabi.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "async/exit_stop.hpp"
#include "async/impl/failure_scope.hpp"
#include "base/heap_choice.hpp"

namespace async::impl {

namespace {

// How often a join looks whether the exit's stop has begun.
constexpr long stop_look_ns = 2'000'000;

timespec after_stop_look()
{
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += stop_look_ns;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    return until;
}

void* run_body(void* arg)
{
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // A thread's loop catches what its tasks throw; what escapes the loop
    // itself (its own bookkeeping out of memory) ends the thread, not the
    // process.
    try {
        (*body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        log_undelivered(std::current_exception(), "a worker thread");
    }
    return nullptr;
}

std::string error_text(int code)
{
    char buffer[128] = {};
    return std::string(strerror_r(code, buffer, sizeof(buffer)));
}

} // namespace

std::size_t pool_thread_stack_size(bool memory_limited) noexcept
{
    return memory_limited ? limited_pool_thread_stack_bytes : pool_thread_stack_bytes;
}

pool_thread::pool_thread(std::function<void()> body)
{
    pthread_attr_t attributes;
    if (const int code = pthread_attr_init(&attributes); code != 0) {
        throw thread_start_failed(error_text(code));
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    static const std::size_t stack_bytes = pool_thread_stack_size(base::system_memory_limited());
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    if (code == 0) {
        code = pthread_create(&handle_, &attributes, run_body, owned.get());
    }
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        throw thread_start_failed(error_text(code));
    }
    // The thread owns its body now.
    (void)owned.release();
}

pool_thread::~pool_thread()
{
    // A thread left neither joined nor detached is detached: it holds
    // nothing of this object.
    detach();
}

bool pool_thread::is_current() const noexcept
{
    return pthread_equal(handle_, pthread_self()) != 0;
}

bool pool_thread::join() noexcept
{
    if (!attached_) {
        return true;
    }
    // A thread whose task the stop bounds parks after it and never ends: the
    // joiner (a task of another pool, releasing this one) would then hold
    // the stop for its whole bound. The join looks for the stop between
    // waits, which end as soon as the thread does.
    for (;;) {
        const timespec until = after_stop_look();
        // On the steady clock: a wall clock stepped back would hold the
        // next look for as long as the step.
        if (pthread_clockjoin_np(handle_, nullptr, CLOCK_MONOTONIC, &until) != ETIMEDOUT) {
            attached_ = false;
            return true;
        }
        if (pools_stopped_for_exit()) {
            return false;
        }
    }
}

void pool_thread::detach() noexcept
{
    if (attached_) {
        attached_ = false;
        pthread_detach(handle_);
    }
}

} // namespace async::impl
