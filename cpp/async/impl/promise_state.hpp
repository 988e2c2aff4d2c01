#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/impl/spin_flag.hpp"
#include "async/result.hpp"
#include "base/trace_context.hpp"

namespace async::impl {

template <typename T>
using continuation_function = absl::AnyInvocable<void(result<T>&&)>;

// A continuation with where it runs and the trace context it runs under.
template <typename T>
struct continuation_record {
    continuation_function<T> continuation;
    continuation_target target;
    base::trace_context_ptr snapshot;
};

// The state shared by a promise and its producer. Every field is read and
// written under `flag`; continuations, task bodies and destructors of user
// values run after it is released (only the cleanup callback runs under it).
template <typename T, typename Extra = std::monostate>
struct shared_state {
    // Present until the result is taken.
    std::optional<result<T>> block{std::in_place};
    continuation_record<T> record;
    Extra extra;
    spin_flag flag;
};

// Runs the continuation with its result on its target.
template <typename T>
void dispatch(continuation_record<T> record, result<T> block)
{
    const continuation_target target = std::move(record.target);
    target.dispatch([continuation = std::move(record.continuation), snapshot = std::move(record.snapshot),
                     block = std::move(block)]() mutable {
        auto scope = base::activate_trace_context(snapshot);
        continuation(std::move(block));
    });
}

// What a state change leaves to do once the flag is released.
template <typename T>
struct after_unlock {
    std::optional<continuation_record<T>> record;
    std::optional<result<T>> block;

    void run()
    {
        if (record && block) {
            dispatch(std::move(*record), std::move(*block));
        }
    }
};

// With the flag held: when a continuation waits for a stored result, moves
// both out (the result is then taken).
template <typename T, typename E>
void take_for_dispatch(shared_state<T, E>& s, after_unlock<T>& out)
{
    if (!s.record.continuation || !s.block || !s.block->is_ready()) {
        return;
    }
    out.record.emplace(std::move(s.record));
    s.record = {};
    out.block.emplace(std::move(*s.block));
    s.block.reset();
}

template <typename T, typename E>
void store_value(shared_state<T, E>& s, stored_t<T> value)
{
    typename result<T>::state_type previous;
    after_unlock<T> out;
    {
        std::lock_guard guard(s.flag);
        if (!s.block) {
            s.block.emplace();
        } else if (s.block->is_cancelled()) {
            // The work succeeded after its consumer gave up.
            if (s.block->cleanup) {
                s.block->cleanup();
                s.block->cleanup = nullptr;
            }
            return;
        }
        using state_type = typename result<T>::state_type;
        previous =
            std::exchange(s.block->state, state_type(std::in_place_index<result<T>::value_index>, std::move(value)));
        take_for_dispatch(s, out);
    }
    out.run();
}

template <typename T, typename E>
void store_exception(shared_state<T, E>& s, std::exception_ptr error)
{
    typename result<T>::state_type previous;
    after_unlock<T> out;
    {
        std::lock_guard guard(s.flag);
        if (!s.block) {
            s.block.emplace();
        } else if (s.block->is_cancelled()) {
            return;
        }
        using state_type = typename result<T>::state_type;
        previous = std::exchange(s.block->state,
                                 state_type(std::in_place_index<result<T>::exception_index>, std::move(error)));
        take_for_dispatch(s, out);
    }
    out.run();
}

enum class cancel_mode : std::uint8_t {
    // Cancels a pending or completed state; the cleanup runs on a success.
    normal,
    // As `normal`, and the cleanup runs whatever the state held.
    with_cleanup,
    // Cancels only a pending state (its producer went away without a result).
    if_pending,
};

// Cancels the state; returns whether its result block was present.
template <typename T, typename E>
bool cancel_state(shared_state<T, E>& s, cancel_mode mode)
{
    continuation_record<T> fresh{nullptr, continuation_target::main(), base::capture_trace_context()};
    typename result<T>::state_type previous;
    bool present;
    {
        std::lock_guard guard(s.flag);
        present = s.block.has_value();
        if (!present || s.block->is_cancelled() || (mode == cancel_mode::if_pending && !s.block->is_pending())) {
            return present;
        }
        if ((mode == cancel_mode::with_cleanup || s.block->has_value()) && s.block->cleanup) {
            s.block->cleanup();
            s.block->cleanup = nullptr;
        }
        previous = std::exchange(s.block->state,
                                 typename result<T>::state_type(std::in_place_index<result<T>::cancelled_index>));
        std::swap(s.record, fresh);
    }
    // `fresh` now holds the old continuation, destroyed uncalled here.
    return present;
}

template <typename T, typename E>
void install_continuation(shared_state<T, E>& s, continuation_record<T> record)
{
    after_unlock<T> out;
    {
        std::lock_guard guard(s.flag);
        if (s.block && s.block->is_cancelled()) {
            return; // `record` is destroyed after the flag is released
        }
        std::swap(s.record, record);
        take_for_dispatch(s, out);
    }
    out.run();
}

template <typename T, typename E>
T take_result(shared_state<T, E>& s)
{
    std::optional<result<T>> taken;
    {
        std::lock_guard guard(s.flag);
        if (!s.block || !s.block->is_ready()) {
            throw std::domain_error(request_already_handled);
        }
        taken.emplace(std::move(*s.block));
        s.block.reset();
    }
    taken->cleanup = nullptr;
    return std::move(*taken).get();
}

template <typename T, typename E>
bool state_is_cancelled(shared_state<T, E>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->is_cancelled();
}

template <typename T, typename E>
bool state_has_exception(shared_state<T, E>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->has_exception();
}

// Taken, or holding a value or an exception.
template <typename T, typename E>
bool state_is_ready(shared_state<T, E>& s)
{
    std::lock_guard guard(s.flag);
    return !s.block || s.block->is_ready();
}

template <typename T, typename E>
void state_set_cleanup(shared_state<T, E>& s, cleanup_function cleanup)
{
    std::lock_guard guard(s.flag);
    if (s.block) {
        std::swap(s.block->cleanup, cleanup);
    }
}

template <typename T, typename E>
bool state_has_cleanup(shared_state<T, E>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && static_cast<bool>(s.block->cleanup);
}

} // namespace async::impl
