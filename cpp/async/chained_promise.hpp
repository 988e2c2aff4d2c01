/*
 * Builds a promise from another promise and a function applied to its value, following a second
 * promise when the function returns one. `make_chain` puts the function and the first promise in a
 * shared `chain_data`, referenced by the caller's `chained_promise` holder and by a
 * `chain_first_stage` continuation on the first promise. When the first stage ends, the
 * continuation runs the function and stores what came of it, or passes it to a continuation
 * already waiting. Both sides meet under the state's flag: they move things out while holding it
 * and call promises, continuations and cleanups after releasing it.
 */
#pragma once

// Included at the end of `async/promise.hpp`: the promise that applies a
// function to another promise's value. Include `async/promise.hpp`.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/impl/failure_scope.hpp"
#include "async/promise.hpp"

namespace async::impl {

// State of a two-stage chain. `Ret` is what the function returns: a plain
// value (the chain's result) or a promise (the second stage, followed).
template <typename From, typename Ret>
struct chain_data {
    using to_type = typename unwrap_promise<Ret>::type;
    // Picks the settling path at compile time: a `Ret` of `promise<int>` makes this true and uses
    // `second`, while a plain `int` makes it false and uses `outcome`.
    static constexpr bool nested = unwrap_promise<Ret>::nested;
    using function_type = absl::AnyInvocable<Ret(stored_t<From>&&)>;

    // The first stage, until it has completed.
    std::shared_ptr<promise<From>> first;
    // Plain functions: the chain's result once computed (until taken).
    std::optional<result<to_type>> outcome;
    // Promise-returning functions: the second stage.
    std::shared_ptr<promise<to_type>> second;
    // Emptied under the flag by whichever comes first, the first stage's continuation or `cancel`,
    // so the function runs at most once.
    std::optional<function_type> function;
    // A continuation that arrived before the chain had a result.
    std::optional<continuation_record<to_type>> record;
    // Disposes of a successful value that nobody receives. It travels with the value to the
    // continuation or the second stage, and `get` discards it.
    cleanup_function cleanup;
    spin_flag flag;
    // Set when the chain settles, after the function has returned; while the function is still
    // running this is false.
    bool first_done = false;
    bool taken = false;
    // Stays set once set. A settling step that finds it set drops its result instead of storing
    // it.
    bool cancelled = false;
    // Set once the continuation was handed to the second stage.
    bool forwarded = false;
};

// The continuation on the first stage: runs the function and settles the
// chain. Never runs user code under the chain's flag.
template <typename From, typename Ret>
class chain_first_stage {
public:
    using data_type = chain_data<From, Ret>;
    using to_type = typename data_type::to_type;

    explicit chain_first_stage(std::shared_ptr<data_type> data) : data_(std::move(data)) {}
    // The moved-from object is left with a null `data_`, so its destructor does not settle the
    // chain.
    chain_first_stage(chain_first_stage&&) noexcept = default;
    // Assignment would replace `data_` without settling the chain it referred to.
    chain_first_stage& operator=(chain_first_stage&&) = delete;
    // Destroyed uncalled, the first stage ended without a result (cancelled
    // or abandoned by its producer): the chain fails with
    // `operation_cancelled` rather than staying pending.
    // When a task's failure destroys it, the chain fails with that error.
    ~chain_first_stage()
    {
        if (!data_) {
            return;
        }
        // An exception leaving a destructor would end the process, so a failure to settle is
        // logged instead.
        try {
            auto error = take_failure_in_flight();
            result<From> cancelled;
            cancelled.state.template emplace<result<From>::exception_index>(
                error ? std::move(error) : std::make_exception_ptr(operation_cancelled()));
            (*this)(std::move(cancelled));
        } catch (...) {
            log_undelivered(std::current_exception(), "failing a chain");
        }
    }

    void operator()(result<From>&& r)
    {
        // Emptying `data_` marks this continuation as used, so the destructor will not settle the
        // chain again. The local reference keeps the state alive to the end of the call, even if
        // the holder goes meanwhile.
        const auto data = std::move(data_);
        auto& d = *data;
        cleanup_function first_cleanup = std::move(r.cleanup);
        std::optional<typename data_type::function_type> function;
        {
            std::lock_guard guard(d.flag);
            if (!d.cancelled) {
                function = std::move(d.function);
                // Moving from an optional leaves it engaged with a moved-from value; the reset is
                // what makes later checks see it as empty. The other resets in this file are there
                // for the same reason.
                d.function.reset();
                // A cleanup set on the chain itself wins; without one, the chain inherits the
                // first stage's.
                if (!d.cleanup) {
                    d.cleanup = std::move(first_cleanup);
                }
            }
        }
        if (!function) {
            // Cancelled: the first stage's success is dropped.
            if (r.has_value() && first_cleanup) {
                first_cleanup();
            }
            return;
        }
        if constexpr (data_type::nested) {
            // Making the second stage allocates: out of memory, the chain
            // fails with the error instead of staying pending.
            try {
                settle_nested(d, run_nested(r, *function));
            } catch (...) {
                const auto error = std::current_exception();
                try {
                    settle_nested(d, make_error_promise<to_type>(error));
                } catch (...) {
                    log_undelivered(error, "a chain's second stage");
                }
            }
        } else {
            settle_plain(d, run_plain(r, *function));
        }
    }

private:
    // Turns each way of ending into a `result`: an incoming error is passed on without calling the
    // function, and an exception from the function becomes the outcome. A first value of 2 and a
    // doubling function give the value 4.
    static result<to_type> run_plain(result<From>& r, typename data_type::function_type& function)
    {
        result<to_type> out;
        if (r.has_exception()) {
            out.state.template emplace<result<to_type>::exception_index>(r.exception());
            return out;
        }
        try {
            if constexpr (std::is_void_v<to_type>) {
                function(std::move(r.value()));
                out.state.template emplace<result<to_type>::value_index>();
            } else {
                out.state.template emplace<result<to_type>::value_index>(function(std::move(r.value())));
            }
        } catch (...) {
            out.state.template emplace<result<to_type>::exception_index>(std::current_exception());
        }
        return out;
    }

    // Hands back a promise on every path, with errors as failed promises, so that `settle_nested`
    // can treat success and failure alike.
    static promise<to_type> run_nested(result<From>& r, typename data_type::function_type& function)
    {
        if (r.has_exception()) {
            return make_error_promise<to_type>(r.exception());
        }
        try {
            promise<to_type> next = function(std::move(r.value()));
            if (next.empty()) {
                // An empty promise never completes.
                return make_error_promise<to_type>(std::make_exception_ptr(operation_cancelled()));
            }
            return next;
        } catch (...) {
            return make_error_promise<to_type>(std::current_exception());
        }
    }

    // Checks for cancellation and for a waiting continuation in one locked step, so a concurrent
    // `then` or `cancel` comes wholly before or wholly after it and the result is not lost between
    // them.
    static void settle_plain(data_type& d, result<to_type> out)
    {
        std::optional<continuation_record<to_type>> record;
        cleanup_function late_cleanup;
        {
            std::lock_guard guard(d.flag);
            if (d.cancelled) {
                late_cleanup = std::move(d.cleanup);
                d.cleanup = nullptr;
            } else {
                d.first_done = true;
                if (d.record) {
                    record = std::move(d.record);
                    d.record.reset();
                    d.taken = true;
                    out.cleanup = std::move(d.cleanup);
                    d.cleanup = nullptr;
                } else {
                    d.outcome.emplace(std::move(out));
                }
            }
        }
        // `out` is still intact in both branches: it was moved into `d.outcome` only when there
        // was neither a record nor a late cleanup.
        if (record) {
            dispatch(std::move(*record), std::move(out));
        } else if (late_cleanup && out.has_value()) {
            // Cancelled while the function ran: its success is dropped.
            late_cleanup();
        }
    }

    static void settle_nested(data_type& d, promise<to_type> next)
    {
        // Allocated before the flag is taken, so that nobody spins on it during the allocation and
        // a failure leaves the state untouched.
        auto second = ::async::impl::allocate_state<promise<to_type>>(std::move(next));
        std::optional<continuation_record<to_type>> record;
        cleanup_function cleanup;
        bool cancelled;
        {
            std::lock_guard guard(d.flag);
            cancelled = d.cancelled;
            if (!cancelled) {
                d.second = second;
                d.first_done = true;
                cleanup = std::move(d.cleanup);
                d.cleanup = nullptr;
                if (d.record) {
                    record = std::move(d.record);
                    d.record.reset();
                    d.forwarded = true;
                }
            }
        }
        if (cancelled) {
            second->cancel();
            return;
        }
        // The cleanup goes in before the continuation, because a second stage that is already
        // complete can dispatch as soon as `then` is called.
        if (cleanup) {
            second->set_cleanup(std::move(cleanup));
        }
        if (record) {
            second->holder()->then(std::move(*record));
        }
    }

    std::shared_ptr<data_type> data_;
};

// The holder kind of a chain.
template <typename From, typename Ret>
class chained_promise {
public:
    using data_type = chain_data<From, Ret>;
    using to_type = typename data_type::to_type;

    explicit chained_promise(std::shared_ptr<data_type> data) : data_(std::move(data)) {}

    // Cancels whichever stage is running (the second stage too, once the
    // continuation was handed to it), so the continuation never runs.
    bool cancel()
    {
        auto& d = *data_;
        // These locals outlive the guard, so what is moved into them is destroyed with the flag
        // free. Dropping a record may destroy the `chain_first_stage` of a further chain, which
        // then settles that chain.
        std::shared_ptr<promise<From>> first;
        std::shared_ptr<promise<to_type>> second;
        std::optional<typename data_type::function_type> function;
        std::optional<continuation_record<to_type>> record;
        std::optional<result<to_type>> outcome;
        cleanup_function cleanup;
        {
            std::lock_guard guard(d.flag);
            if (d.cancelled) {
                return true;
            }
            d.cancelled = true;
            if (!d.first_done) {
                first = d.first;
            }
            second = std::move(d.second);
            d.second.reset();
            function = std::move(d.function);
            d.function.reset();
            record = std::move(d.record);
            d.record.reset();
            if (d.outcome) {
                outcome = std::move(d.outcome);
                d.outcome.reset();
                // An unclaimed value needs its cleanup; a stored error has nothing to dispose of.
                // If the function is still running there is no outcome yet, and `settle_plain`
                // runs the cleanup later.
                if (outcome->has_value()) {
                    cleanup = std::move(d.cleanup);
                    d.cleanup = nullptr;
                }
            }
        }
        if (first) {
            // This may destroy the continuation, whose destructor goes through `operator()` and
            // takes the same flag, so the flag must be free here. It then finds the function gone
            // and returns.
            first->cancel();
        }
        if (second) {
            second->cancel();
        }
        if (cleanup) {
            cleanup();
        }
        // True even when the result had already been taken.
        return true;
    }

    float progress()
    {
        // Reports the running stage alone, not a share of the whole: a first stage at 0.8 gives
        // 0.8, and a second stage that then starts at 0.1 gives 0.1. A cancelled chain gives 0.
        auto [first, second, done] = stages();
        if (first) {
            return first->progress();
        }
        if (second) {
            return second->progress();
        }
        return done ? 1.0f : 0.0f;
    }

    void set_priority(std::int32_t priority)
    {
        // Reaches the running stage only. The value is not stored, so one set during the first
        // stage is not applied here to the second.
        auto [first, second, done] = stages();
        if (first) {
            first->set_priority(priority);
        } else if (second) {
            second->set_priority(priority);
        }
    }

    bool is_cancelled()
    {
        std::lock_guard guard(data_->flag);
        return data_->cancelled;
    }

    bool has_exception()
    {
        // False while there is no second stage or stored outcome, so also after cancellation and,
        // for a plain function, once the result was taken.
        if constexpr (data_type::nested) {
            auto second = second_stage();
            return second && second->has_exception();
        } else {
            std::lock_guard guard(data_->flag);
            return data_->outcome && data_->outcome->has_exception();
        }
    }

    bool is_ready()
    {
        if constexpr (data_type::nested) {
            auto second = second_stage();
            return second && second->is_ready();
        } else {
            std::lock_guard guard(data_->flag);
            // Stays true after the result was taken, when `get` throws.
            return !data_->cancelled && data_->first_done;
        }
    }

    to_type get()
    {
        auto& d = *data_;
        std::shared_ptr<promise<to_type>> second;
        std::optional<result<to_type>> outcome;
        {
            std::lock_guard guard(d.flag);
            if (d.cancelled) {
                throw std::domain_error(request_already_handled);
            }
            // Does not wait: calling this before the chain has settled throws.
            if (!d.first_done) {
                throw std::bad_variant_access();
            }
            if constexpr (data_type::nested) {
                // Not null here, since `settle_nested` sets it in the same locked step as
                // `first_done` and only `cancel` removes it.
                second = d.second;
            } else {
                if (!d.outcome) {
                    throw std::domain_error(request_already_handled);
                }
                outcome = std::move(d.outcome);
                d.outcome.reset();
                d.taken = true;
                // The caller owns the value from now on, so the cleanup is dropped without being
                // run.
                d.cleanup = nullptr;
            }
        }
        if constexpr (data_type::nested) {
            return second->get();
        } else {
            return std::move(*outcome).get();
        }
    }

    void then(continuation_record<to_type> record)
    {
        auto& d = *data_;
        std::shared_ptr<promise<to_type>> second;
        std::optional<result<to_type>> outcome;
        // A replaced continuation is destroyed after the flag is released.
        std::optional<continuation_record<to_type>> previous;
        {
            std::lock_guard guard(d.flag);
            if (d.cancelled) {
                return; // `record` is destroyed after the flag is released
            }
            // Three cases: a second stage takes over the continuation, a stored outcome is
            // dispatched to it at once, and otherwise it waits in `record` for the chain to
            // settle.
            if (d.second) {
                second = d.second;
                d.forwarded = true;
            } else if (d.outcome) {
                outcome = std::move(d.outcome);
                d.outcome.reset();
                d.taken = true;
                outcome->cleanup = std::move(d.cleanup);
                d.cleanup = nullptr;
            } else {
                previous = std::move(d.record);
                d.record.emplace(std::move(record));
                return;
            }
        }
        if (second) {
            second->holder()->then(std::move(record));
        } else {
            dispatch(std::move(record), std::move(*outcome));
        }
    }

    void set_cleanup(cleanup_function cleanup)
    {
        auto& d = *data_;
        std::shared_ptr<promise<to_type>> second;
        {
            std::lock_guard guard(d.flag);
            if (d.cancelled || d.forwarded) {
                return;
            }
            if (!d.second) {
                // The swap leaves the replaced cleanup in the parameter, which is destroyed after
                // the flag is released.
                std::swap(d.cleanup, cleanup);
                return;
            }
            second = d.second;
        }
        second->set_cleanup(std::move(cleanup));
    }

    bool has_cleanup()
    {
        auto& d = *data_;
        std::shared_ptr<promise<From>> first;
        std::shared_ptr<promise<to_type>> second;
        {
            std::lock_guard guard(d.flag);
            // A waiting continuation counts as well, since it will receive the value together with
            // its cleanup.
            if (d.record || d.cleanup) {
                return true;
            }
            if (d.cancelled) {
                return false;
            }
            // Until the chain settles, the first stage may hold a cleanup that the chain would
            // inherit.
            if (!d.first_done) {
                first = d.first;
            }
            second = d.second;
        }
        if (first) {
            return first->has_cleanup();
        }
        return second && second->has_cleanup();
    }

private:
    struct stage_refs {
        std::shared_ptr<promise<From>> first;
        std::shared_ptr<promise<to_type>> second;
        bool done;
    };

    // The running stage, copied out so that it is called outside the flag.
    stage_refs stages()
    {
        std::lock_guard guard(data_->flag);
        if (data_->cancelled) {
            return {nullptr, nullptr, false};
        }
        return {data_->first_done ? nullptr : data_->first, data_->second, data_->first_done};
    }

    std::shared_ptr<promise<to_type>> second_stage()
    {
        // Null until the function's promise is in place, and again after cancellation.
        std::lock_guard guard(data_->flag);
        return data_->cancelled ? nullptr : data_->second;
    }

    // Shared with the continuation on the first stage, so the state lives as long as either of
    // them needs it.
    std::shared_ptr<data_type> data_;
};

// Consumes `first`; `target` is passed on with the continuation that runs `function`.
template <typename From, typename F>
auto make_chain(promise<From>&& first, F&& function, continuation_target target)
    -> promise<typename unwrap_promise<chain_return_t<From, std::decay_t<F>>>::type>
{
    using Ret = chain_return_t<From, std::decay_t<F>>;
    using data_type = chain_data<From, Ret>;
    using to_type = typename data_type::to_type;
    auto data = ::async::impl::allocate_state<data_type>();
    using function_type = typename data_type::function_type;
    // A void first stage still delivers a `void_value`; the wrapper discards it so that `function`
    // can be called without arguments.
    if constexpr (std::is_void_v<From>) {
        data->function.emplace(erase_callable<function_type>(
            [f = std::forward<F>(function)](void_value&&) mutable -> Ret { return f(); }));
    } else {
        data->function.emplace(erase_callable<function_type>(std::forward<F>(function)));
    }
    data->first = ::async::impl::allocate_state<promise<From>>(std::move(first));
    promise<to_type> chained(std::make_unique<concrete_holder_<to_type, chained_promise<From, Ret>>>(data));
    // Comes last because a first stage that is already complete can run the function during this
    // call, which needs the function in place.
    data->first->then(chain_first_stage<From, Ret>(data), std::move(target));
    return chained;
}

} // namespace async::impl
