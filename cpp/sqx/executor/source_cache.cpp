/*
 * Opens a source once for all callers that ask for the same key. The first caller leaves a pending
 * entry under the lock, then opens outside it; callers that come meanwhile wait on that entry's
 * promise. Success turns the entry into a stored view, while a failure or cancellation removes it
 * before the waiters are told.
 */
#include "sqx/executor/source_cache.hpp"

#include <exception>
#include <mutex>

#include "async/continuation_target.hpp"
#include "async/shared_promise.hpp"
#include "base/fork_safe_mutex.hpp"

namespace sqx {

struct source_cache::state {
    // Either `view` is null and `pending` is the open in flight, or `view` is set and `pending` is
    // empty.
    struct entry {
        view_ptr view;
        async::shared_promise<view_ptr> pending;
    };

    mutable base::fork_safe_mutex mutex;
    std::map<key, entry> entries;
};

source_cache::source_cache() : state_(std::make_shared<state>()) {}

async::promise<source_cache::view_ptr> source_cache::get_or_open(const key& k, const opener& open)
{
    async::shared_promise<view_ptr> shared;
    async::handle_base<view_ptr> producer;
    {
        // Lookup and insertion share one lock, so two callers cannot both miss and open twice.
        std::lock_guard guard(state_->mutex);
        const auto it = state_->entries.find(k);
        if (it != state_->entries.end()) {
            if (it->second.view != nullptr) {
                return async::make_fulfilled_promise(it->second.view);
            }
            return it->second.pending.get_promise();
        }
        auto [handle, answer] = async::make_promise_handle<view_ptr>();
        producer = std::move(handle);
        shared = async::shared_promise<view_ptr>(std::move(answer));
        state_->entries.emplace(k, state::entry{nullptr, shared});
    }
    auto first = shared.get_promise();
    const auto forget = [s = state_, k] {
        std::lock_guard guard(s->mutex);
        s->entries.erase(k);
    };
    async::promise<view_ptr> opened;
    try {
        opened = open();
    } catch (...) {
        // Erased before the producer settles, so a waiter that retries on the error starts a new
        // open instead of joining the failed one.
        forget();
        producer.set_exception(std::current_exception());
        throw;
    }
    opened.then(
        [s = state_, k, producer, forget](async::result<view_ptr>&& r) mutable {
            if (r.has_value()) {
                auto view = std::move(r.value());
                {
                    std::lock_guard guard(s->mutex);
                    // The entry is still there: only `forget` erases, and it runs only when the
                    // open did not succeed.
                    auto& e = s->entries.at(k);
                    e.view = view;
                    e.pending = {};
                }
                // Settled after the lock is released, since a waiter resumed here may call back
                // into the cache.
                producer.set_value(std::move(view));
                return;
            }
            forget();
            if (r.has_exception()) {
                producer.set_exception(r.exception());
            } else {
                producer.cancel();
            }
        },
        async::targets::here());
    return first;
}

source_cache::view_ptr source_cache::find(const key& k) const
{
    std::lock_guard guard(state_->mutex);
    const auto it = state_->entries.find(k);
    // An entry in flight also gives null.
    return it == state_->entries.end() ? nullptr : it->second.view;
}

std::size_t source_cache::size() const
{
    std::lock_guard guard(state_->mutex);
    std::size_t opened = 0;
    for (const auto& [k, e] : state_->entries) {
        opened += e.view != nullptr ? 1 : 0;
    }
    return opened;
}

} // namespace sqx
