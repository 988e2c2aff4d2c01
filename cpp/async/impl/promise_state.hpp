#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/impl/failure_scope.hpp"
#include "async/impl/spin_flag.hpp"
#include "async/result.hpp"
#include "base/mimalloc_allocator.hpp"
#include "base/trace_context.hpp"

namespace async::impl {

// The promise machinery allocates a few small objects per step, often on
// one thread and freed on another: they come from the mimalloc heap, which
// serves both at a fraction of the system allocator's cost.

// A shared object of type `S` in one allocation on that heap.
template <typename S, typename... Args>
std::shared_ptr<S> allocate_state(Args&&... args)
{
    return std::allocate_shared<S>(base::mimalloc_allocator<S>(), std::forward<Args>(args)...);
}

// Raw storage on that heap, aligned for any type.
inline void* allocate_bytes(std::size_t size)
{
    const std::size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    return base::mimalloc_allocator<std::max_align_t>().allocate(units == 0 ? 1 : units);
}
inline void free_bytes(void* p) noexcept
{
    base::mimalloc_allocator<std::max_align_t>().deallocate(static_cast<std::max_align_t*>(p), 0);
}

// A callable too large for a type-erased function's own storage, kept on
// that heap behind one pointer so that the function holds it in place. It is
// destroyed with the function, as the callable would have been.
template <typename F>
class heap_box {
public:
    explicit heap_box(F&& f)
    {
        void* storage = allocate_bytes(sizeof(F));
        try {
            f_ = ::new (storage) F(std::move(f));
        } catch (...) {
            free_bytes(storage);
            throw;
        }
    }
    heap_box(heap_box&& other) noexcept : f_(std::exchange(other.f_, nullptr)) {}
    heap_box& operator=(heap_box&&) = delete;
    ~heap_box()
    {
        if (f_ != nullptr) {
            f_->~F();
            free_bytes(f_);
        }
    }

    template <typename... Args>
    decltype(auto) operator()(Args&&... args)
    {
        return (*f_)(std::forward<Args>(args)...);
    }

private:
    F* f_ = nullptr;
};

// Whether a type-erased function keeps a `F` in its own storage.
template <typename F>
inline constexpr bool stored_in_place = sizeof(F) <= 2 * sizeof(void*) && alignof(F) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<F>;

template <typename F>
inline constexpr bool is_any_invocable = false;
template <typename Signature>
inline constexpr bool is_any_invocable<absl::AnyInvocable<Signature>> = true;

// `f` as the type-erased function `Function`; a callable that would not fit
// in its storage is boxed on the mimalloc heap. Another type-erased function
// is handed over as it is.
template <typename Function, typename F>
Function erase_callable(F&& f)
{
    using D = std::decay_t<F>;
    if constexpr (is_any_invocable<D> || stored_in_place<D> || !std::is_move_constructible_v<D>) {
        return Function(std::forward<F>(f));
    } else {
        return Function(heap_box<D>(D(std::forward<F>(f))));
    }
}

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

// Runs the continuation with its result on its target. A continuation that
// runs on the calling thread is called directly: only one posted to another
// queue is packed into a task.
template <typename T>
void dispatch(continuation_record<T> record, result<T> block)
{
    // What a continuation throws (it settles its own downstream, and may
    // run out of memory doing so) stops here: its captures are destroyed
    // under the error, so the producer handles among them pass it on to
    // their waiters, and the thread that stored the result goes on.
    const queue target = record.target.resolve();
    if (runs_inline(target)) {
        auto scope = base::activate_trace_context(record.snapshot);
        try {
            record.continuation(std::move(block));
        } catch (...) {
            drop_after_failure(record.continuation, std::current_exception(), "a continuation");
        }
        return;
    }
    std::optional<task_function> task;
    try {
        task.emplace(
            erase_callable<task_function>([continuation = std::move(record.continuation),
                                           snapshot = std::move(record.snapshot), block = std::move(block)]() mutable {
                auto scope = base::activate_trace_context(snapshot);
                continuation(std::move(block));
            }));
        target.submit(std::move(*task), urgent_priority);
    } catch (...) {
        // Not queued: what the task would have run is dropped, and its
        // waiters learn why.
        if (task) {
            drop_after_failure(*task, std::current_exception(), "queuing a continuation");
        } else {
            drop_after_failure(record.continuation, std::current_exception(), "queuing a continuation");
        }
    }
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

// The last producer handle of a pending state is gone without a result:
// the state fails with the error that stopped the work when one is in
// flight (see `failure_scope`), else it is cancelled. Never throws.
template <typename T, typename E>
void settle_abandoned(shared_state<T, E>& s) noexcept
{
    try {
        if (auto error = take_failure_in_flight()) {
            after_unlock<T> out;
            {
                std::lock_guard guard(s.flag);
                if (!s.block || !s.block->is_pending()) {
                    return;
                }
                s.block->state.template emplace<result<T>::exception_index>(std::move(error));
                take_for_dispatch(s, out);
            }
            out.run();
            return;
        }
        cancel_state(s, cancel_mode::if_pending);
    } catch (...) {
        log_undelivered(std::current_exception(), "settling an abandoned promise");
    }
}

// Owned by the producer handles of a plain state, shared among their copies:
// when the last one goes, an unsettled state is settled as abandoned.
template <typename T>
struct producer_token {
    std::shared_ptr<shared_state<T>> state;

    explicit producer_token(std::shared_ptr<shared_state<T>> s) noexcept : state(std::move(s)) {}
    producer_token(const producer_token&) = delete;
    producer_token& operator=(const producer_token&) = delete;
    ~producer_token() { settle_abandoned(*state); }
};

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
