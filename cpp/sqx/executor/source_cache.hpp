#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace sqx {

// The named sources one executor has opened, by (source text, parameters),
// so that a name given twice with the same parameters is opened once and is
// one view object in every table. An open still in flight is shared too:
// the sides of a join over one source, resolved at once, wait for the same
// open. Resolutions reach the cache from the main queue, and runs of one
// prepared executor may start on several threads; every access takes the
// lock, no open runs under it, and the continuations own the shared state.
class source_cache {
public:
    using key = std::pair<std::string, query_source_registry::parameters>;
    using view_ptr = std::shared_ptr<heimdall::dataset_view>;
    using opener = std::function<async::promise<view_ptr>()>;

    source_cache();
    source_cache(const source_cache&) = delete;
    source_cache& operator=(const source_cache&) = delete;

    // The view stored under the key, or the open in flight for it, or else a
    // new open by `open`, called on this thread outside the lock. A failed
    // (or thrown, or cancelled) open stores nothing and fails every waiter
    // with its error, so a later lookup opens again.
    async::promise<view_ptr> get_or_open(const key& k, const opener& open);
    // The view stored under the key, or null while none has been opened.
    [[nodiscard]] view_ptr find(const key& k) const;
    // Opened views.
    [[nodiscard]] std::size_t size() const;

    struct state;

private:
    std::shared_ptr<state> state_;
};

} // namespace sqx
