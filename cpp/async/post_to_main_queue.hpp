#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"
#include "async/queue.hpp"

namespace async {

namespace impl {

// Hands the result of the body's promise on; destroyed uncalled (the inner
// promise was cancelled) it cancels the outer one, so no waiter hangs.
template <typename T>
class forward_result {
public:
    explicit forward_result(handle_base<T> target) : target_(std::move(target)), armed_(true) {}
    forward_result(forward_result&& other) noexcept
        : target_(std::move(other.target_))
        , armed_(std::exchange(other.armed_, false))
    {
    }
    forward_result& operator=(forward_result&&) = delete;
    ~forward_result()
    {
        if (armed_) {
            target_.cancel();
        }
    }

    void operator()(result<T>&& r)
    {
        armed_ = false;
        forward_to(target_, std::move(r));
    }

private:
    handle_base<T> target_;
    bool armed_;
};

template <typename R>
struct posted_value {
    using type = R;
};
template <typename U>
struct posted_value<promise<U>> {
    using type = U;
};

} // namespace impl

// Runs `body` on the main-queue thread: at once when the caller already is
// that thread (or no main queue exists), else queued there with the urgent
// priority. The body may return a value or a promise, which is followed; an
// exception it throws fails the returned promise. A promise cancelled before
// the body starts keeps the body from running.
template <typename F>
auto post_to_main_queue(F&& body) -> promise<typename impl::posted_value<std::invoke_result_t<std::decay_t<F>&>>::type>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using T = typename impl::posted_value<R>::type;
    auto [handle, result_promise] = make_promise_handle<T>();
    auto task = [handle = handle, body = std::forward<F>(body)]() mutable {
        if (handle.is_cancelled()) {
            return;
        }
        // A failure is published only after its handler has ended: this thread
        // then holds no reference to the exception once the caller can see it,
        // so the reader is the one that frees it (libstdc++ counts exception
        // references with atomics that the thread sanitizer cannot see).
        std::exception_ptr failure;
        try {
            if constexpr (std::is_same_v<R, promise<T>>) {
                auto inner = body();
                inner.then(impl::forward_result<T>(handle), continuation_target::any_thread());
            } else if constexpr (std::is_void_v<T>) {
                body();
                handle.set_value();
            } else {
                handle.set_value(body());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            handle.set_exception(std::move(failure));
        }
    };
    auto main = current_main_queue();
    if (impl::runs_inline(main)) {
        task();
    } else {
        main.submit(impl::erase_callable<task_function>(std::move(task)), urgent_priority);
    }
    return std::move(result_promise);
}

} // namespace async
