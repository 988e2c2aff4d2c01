#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "async/queue.hpp"

namespace async {

template <typename T>
class shared_promise;

namespace impl {

template <typename T>
struct shared_promise_core;

// Extra part of one waiter's state: where it is registered.
template <typename T>
struct shared_waiter_t {
    std::int32_t slot = -1;
    std::weak_ptr<shared_promise_core<T>> owner;
};

template <typename T>
using waiter_state = shared_state<T, shared_waiter_t<T>>;

// One producer, several waiters: every waiter receives a copy of the value
// (or the same exception).
template <typename T>
struct shared_promise_core {
    enum : std::uint8_t { waiting = 0, completed = 1, cancelled = 2 };

    // Never moved out while the core lives, so its holder may be called
    // outside the flag.
    promise<T> source;
    std::uint8_t state = waiting;
    std::optional<stored_t<T>> value;
    std::exception_ptr error;
    // Waiter slots; a free slot holds null and links to the next free one.
    std::vector<std::shared_ptr<waiter_state<T>>> waiters;
    std::vector<std::int32_t> next_free;
    std::int32_t free_head = -1;
    std::int32_t waiter_count = 0;
    spin_flag flag;

    // With the flag held.
    std::int32_t add_waiter(std::shared_ptr<waiter_state<T>> w)
    {
        std::int32_t slot;
        if (free_head >= 0) {
            slot = free_head;
            free_head = next_free[static_cast<std::size_t>(slot)];
            waiters[static_cast<std::size_t>(slot)] = std::move(w);
        } else {
            slot = static_cast<std::int32_t>(waiters.size());
            waiters.push_back(std::move(w));
            next_free.push_back(-1);
        }
        ++waiter_count;
        return slot;
    }

    // With the flag held; returns the removed waiter so that it is released
    // outside the flag.
    std::shared_ptr<waiter_state<T>> remove_waiter(std::int32_t slot)
    {
        const auto i = static_cast<std::size_t>(slot);
        if (slot < 0 || i >= waiters.size() || !waiters[i]) {
            return nullptr;
        }
        auto w = std::move(waiters[i]);
        waiters[i] = nullptr;
        next_free[i] = free_head;
        free_head = slot;
        --waiter_count;
        return w;
    }

    // With the flag held: every registered waiter, the table left empty.
    std::vector<std::shared_ptr<waiter_state<T>>> take_waiters()
    {
        std::vector<std::shared_ptr<waiter_state<T>>> out;
        out.reserve(static_cast<std::size_t>(waiter_count));
        for (auto& w : waiters) {
            if (w) {
                out.push_back(std::move(w));
            }
        }
        waiters.clear();
        next_free.clear();
        free_head = -1;
        waiter_count = 0;
        return out;
    }
};

// Gives a waiter its own copy of the outcome (dispatching its continuation).
template <typename T>
void deliver(waiter_state<T>& w, const std::optional<stored_t<T>>& value, const std::exception_ptr& error)
{
    if (error) {
        store_exception(w, error);
    } else {
        store_value(w, stored_t<T>(*value));
    }
}

// The continuation on the source. Destroyed uncalled (the source was
// cancelled or abandoned), it cancels the shared promise and its waiters.
template <typename T>
class shared_source_done {
public:
    explicit shared_source_done(std::shared_ptr<shared_promise_core<T>> core) : core_(std::move(core)) {}
    shared_source_done(shared_source_done&&) noexcept = default;
    shared_source_done& operator=(shared_source_done&&) = delete;
    ~shared_source_done()
    {
        if (core_) {
            cancel_shared(*core_);
        }
    }

    void operator()(result<T>&& r)
    {
        auto core = std::move(core_);
        std::vector<std::shared_ptr<waiter_state<T>>> waiters;
        {
            std::lock_guard guard(core->flag);
            if (core->state != shared_promise_core<T>::waiting) {
                return;
            }
            core->state = shared_promise_core<T>::completed;
            if (r.has_exception()) {
                core->error = r.exception();
            } else {
                core->value.emplace(std::move(r.value()));
            }
            waiters = core->take_waiters();
        }
        // The outcome no longer changes: copies are made outside the flag.
        for (auto& w : waiters) {
            deliver(*w, core->value, core->error);
        }
    }

    static void cancel_shared(shared_promise_core<T>& core)
    {
        std::vector<std::shared_ptr<waiter_state<T>>> waiters;
        {
            std::lock_guard guard(core.flag);
            if (core.state != shared_promise_core<T>::waiting) {
                return;
            }
            core.state = shared_promise_core<T>::cancelled;
            waiters = core.take_waiters();
        }
        for (auto& w : waiters) {
            cancel_state(*w, cancel_mode::normal);
        }
    }

private:
    std::shared_ptr<shared_promise_core<T>> core_;
};

// The holder kind of one waiter.
template <typename T>
class shared_promise_handle : public handle_base<T, shared_waiter_t<T>> {
public:
    using handle_base<T, shared_waiter_t<T>>::handle_base;

    // Cancels this waiter only; the source keeps running for the others.
    bool cancel() const
    {
        auto& s = *this->data();
        const bool present = cancel_state(s, cancel_mode::normal);
        std::shared_ptr<shared_promise_core<T>> core;
        std::int32_t slot;
        {
            std::lock_guard guard(s.flag);
            core = s.extra.owner.lock();
            s.extra.owner.reset();
            slot = std::exchange(s.extra.slot, -1);
        }
        if (core) {
            std::shared_ptr<waiter_state<T>> removed;
            {
                std::lock_guard guard(core->flag);
                removed = core->remove_waiter(slot);
            }
            // The last reference may own the source: released on the main
            // queue, where continuations run.
            run_on_main([core = std::move(core)] {});
        }
        return present;
    }

    void set_priority(std::int32_t priority) const
    {
        auto& s = *this->data();
        std::shared_ptr<shared_promise_core<T>> core;
        {
            std::lock_guard guard(s.flag);
            if (s.block && s.block->is_cancelled()) {
                return;
            }
            core = s.extra.owner.lock();
        }
        if (!core) {
            return;
        }
        bool waiting;
        {
            std::lock_guard guard(core->flag);
            waiting = core->state == shared_promise_core<T>::waiting;
        }
        if (waiting) {
            core->source.set_priority(priority);
        }
    }
};

} // namespace impl

// Lets several consumers wait for one producer. Copies of a shared promise
// share the same source; each `get_promise` makes a new waiter that receives
// its own copy of the value (T must be copyable) or the same exception.
template <typename T>
class shared_promise {
public:
    shared_promise() = default;
    explicit shared_promise(promise<T> source) : core_(std::make_shared<impl::shared_promise_core<T>>())
    {
        core_->source = std::move(source);
        if (core_->source.empty()) {
            core_->state = impl::shared_promise_core<T>::cancelled;
            return;
        }
        core_->source.then(impl::shared_source_done<T>(core_), continuation_target::any_thread());
    }

    // A new waiter. Throws `shared_promise_cancelled` once the shared promise
    // was cancelled.
    promise<T> get_promise() const
    {
        if (!core_) {
            throw shared_promise_cancelled();
        }
        auto w = ::async::impl::allocate_state<impl::waiter_state<T>>();
        w->extra.owner = core_;
        std::uint8_t state;
        {
            std::lock_guard guard(core_->flag);
            state = core_->state;
            if (state == impl::shared_promise_core<T>::waiting) {
                w->extra.slot = core_->add_waiter(w);
            }
        }
        if (state == impl::shared_promise_core<T>::cancelled) {
            throw shared_promise_cancelled();
        }
        if (state == impl::shared_promise_core<T>::completed) {
            impl::deliver(*w, core_->value, core_->error);
        }
        return promise<T>(std::make_unique<impl::concrete_holder_<T, impl::shared_promise_handle<T>>>(std::move(w)));
    }

    // Cancels the source and every waiter; later `get_promise` calls throw.
    void cancel() const
    {
        if (!core_) {
            return;
        }
        impl::shared_source_done<T>::cancel_shared(*core_);
        core_->source.cancel();
    }

    bool is_cancelled() const
    {
        if (!core_) {
            return true;
        }
        std::lock_guard guard(core_->flag);
        return core_->state == impl::shared_promise_core<T>::cancelled;
    }

    // Whether the source ended with an error, or the shared promise was
    // cancelled: it will never give a value.
    bool ended_without_value() const
    {
        if (!core_) {
            return true;
        }
        std::lock_guard guard(core_->flag);
        return core_->state == impl::shared_promise_core<T>::cancelled ||
               (core_->state == impl::shared_promise_core<T>::completed && core_->error);
    }

    // Waiters registered and still waiting.
    std::int32_t waiter_count() const
    {
        if (!core_) {
            return 0;
        }
        std::lock_guard guard(core_->flag);
        return core_->waiter_count;
    }

private:
    std::shared_ptr<impl::shared_promise_core<T>> core_;
};

} // namespace async
