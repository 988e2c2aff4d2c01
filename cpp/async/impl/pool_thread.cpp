#include "async/impl/pool_thread.hpp"

#include <cxxabi.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "async/exit_stop.hpp"
#include "async/impl/failure_scope.hpp"
#include "base/heap_choice.hpp"

namespace async::impl {

namespace {

// How often a join looks whether the exit's stop has begun.
constexpr auto stop_look = std::chrono::milliseconds(2);

// What a starting thread is handed: its body, and the mark it sets when the
// body has returned.
struct thread_start {
    std::function<void()> body;
    std::shared_ptr<pool_thread_end> end;
};

timespec after_stop_look_on_wall_clock()
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += std::chrono::nanoseconds(stop_look).count();
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    return until;
}

void* run_body(void* arg)
{
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    // A thread's loop catches what its tasks throw; what escapes the loop
    // itself (its own bookkeeping out of memory) ends the thread, not the
    // process.
    try {
        start->body();
    } catch (abi::__forced_unwind&) {
        start->end->mark();
        throw;
    } catch (...) {
        log_undelivered(std::current_exception(), "a worker thread");
    }
    start->end->mark();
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
    auto owned = std::make_unique<thread_start>(thread_start{std::move(body), end_});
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
    // waits for the body's end, on the steady clock (a wall clock stepped
    // back would hold the next look for as long as the step), and the
    // thread's own join, which the sanitizers see, follows once the body has
    // returned; only the thread's exit (its thread-local objects) is left
    // then, and that wait looks for the stop too.
    while (!end_->wait_for(stop_look)) {
        if (pools_stopped_for_exit()) {
            return false;
        }
    }
    for (;;) {
        const timespec until = after_stop_look_on_wall_clock();
        if (pthread_timedjoin_np(handle_, nullptr, &until) != ETIMEDOUT) {
            attached_ = false;
            return true;
        }
        if (pools_stopped_for_exit()) {
            return false;
        }
    }
}

void pool_thread_end::mark() noexcept
{
    const std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
}

bool pool_thread_end::wait_for(std::chrono::milliseconds step) noexcept
{
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, step, [this] { return ended_; });
}

void pool_thread::detach() noexcept
{
    if (attached_) {
        attached_ = false;
        pthread_detach(handle_);
    }
}

} // namespace async::impl
