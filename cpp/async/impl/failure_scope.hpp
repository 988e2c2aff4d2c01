#pragma once

#include <exception>

namespace async::impl {

// The error of the task or continuation whose captures the calling thread
// is destroying after it threw: a producer handle abandoned by it settles
// its promise with this error, so that whoever waits learns what stopped the
// work (an allocation failure, a cancellation) instead of waiting for ever.
// Scopes nest; each one is the calling thread's own.
class failure_scope {
public:
    explicit failure_scope(std::exception_ptr error) noexcept;
    failure_scope(const failure_scope&) = delete;
    failure_scope& operator=(const failure_scope&) = delete;
    ~failure_scope();

    // Whether a producer handle took the error.
    [[nodiscard]] bool delivered() const noexcept { return delivered_; }

private:
    friend std::exception_ptr take_failure_in_flight() noexcept;

    std::exception_ptr error_;
    failure_scope* outer_;
    bool delivered_ = false;
};

// The innermost scope's error, marking it delivered; null outside a scope.
std::exception_ptr take_failure_in_flight() noexcept;

// Destroys `f` (a task or continuation that threw `error`) under a scope of
// `error`, and logs the error when no producer handle took it.
template <typename F>
void drop_after_failure(F& f, const std::exception_ptr& error, const char* where) noexcept;

// Logs an error that no waiter took, under the logger of the runtime.
void log_undelivered(const std::exception_ptr& error, const char* where) noexcept;

template <typename F>
void drop_after_failure(F& f, const std::exception_ptr& error, const char* where) noexcept
{
    bool delivered = false;
    try {
        failure_scope scope(error);
        f = nullptr;
        delivered = scope.delivered();
    } catch (...) {
    }
    if (!delivered) {
        log_undelivered(error, where);
    }
}

} // namespace async::impl
