#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <absl/functional/any_invocable.h>

namespace async {

namespace impl {
struct pending_t {};
struct cancelled_t {};
// The value of a successful void promise.
struct void_value {};

template <typename T>
using stored_t = std::conditional_t<std::is_void_v<T>, void_value, T>;

using cleanup_function = absl::AnyInvocable<void()>;

// The text of the error raised by taking a result that is not there.
inline constexpr const char* request_already_handled = "Request already handled";
} // namespace impl

// The outcome of a promise as its continuation receives it: a value or an
// exception (pending and cancelled only occur inside the promise's state),
// plus the cleanup callback that was set on the promise.
template <typename T>
class result {
public:
    using value_type = impl::stored_t<T>;
    using state_type = std::variant<impl::pending_t, impl::cancelled_t, value_type, std::exception_ptr>;

    static constexpr std::size_t pending_index = 0;
    static constexpr std::size_t cancelled_index = 1;
    static constexpr std::size_t value_index = 2;
    static constexpr std::size_t exception_index = 3;

    result() = default;
    result(result&&) noexcept = default;
    result& operator=(result&&) noexcept = default;

    bool is_pending() const noexcept { return state.index() == pending_index; }
    bool is_cancelled() const noexcept { return state.index() == cancelled_index; }
    bool has_value() const noexcept { return state.index() == value_index; }
    bool has_exception() const noexcept { return state.index() == exception_index; }
    // Holds a value or an exception.
    bool is_ready() const noexcept { return has_value() || has_exception(); }

    value_type& value() { return std::get<value_index>(state); }
    const std::exception_ptr& exception() const { return std::get<exception_index>(state); }

    // The value, or rethrows the exception; `std::domain_error` "Request
    // already handled" when there is neither.
    T get() &&
    {
        if (has_exception()) {
            std::rethrow_exception(exception());
        }
        if (!has_value()) {
            throw std::domain_error(impl::request_already_handled);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(value());
        }
    }

    impl::cleanup_function cleanup;
    state_type state;
};

// Delivers a continuation's result to a producer (a promise handle, or a
// `std::promise`): the value, or the exception.
template <typename Target, typename T>
void forward_to(Target&& target, result<T>&& r)
{
    if (r.has_exception()) {
        target.set_exception(r.exception());
    } else if constexpr (std::is_void_v<T>) {
        target.set_value();
    } else {
        target.set_value(std::move(r.value()));
    }
}

// Settles a producer with how `r` ended: its value, its exception, or
// cancelled when it holds neither.
template <typename Target, typename T>
void settle_with(Target&& target, result<T>&& r)
{
    if (r.has_exception()) {
        target.set_exception(r.exception());
    } else if (!r.has_value()) {
        target.cancel();
    } else if constexpr (std::is_void_v<T>) {
        target.set_value();
    } else {
        target.set_value(std::move(r.value()));
    }
}

// Settles a producer of no value with how `r` ended: its exception, done
// when it holds a value (which is dropped), or cancelled when it holds
// neither.
template <typename Target, typename T>
void settle_as_done(Target&& target, const result<T>& r)
{
    if (r.has_exception()) {
        target.set_exception(r.exception());
    } else if (r.has_value()) {
        target.set_value();
    } else {
        target.cancel();
    }
}

// When the result holds an exception, delivers it to the producer and
// returns true; a value stays in `r` for the caller.
template <typename Target, typename T>
bool forward_exception_to(Target&& target, const result<T>& r)
{
    if (!r.has_exception()) {
        return false;
    }
    target.set_exception(r.exception());
    return true;
}

} // namespace async
