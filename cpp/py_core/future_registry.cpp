#include "py_core/future_registry.hpp"

#include <Python.h>

#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace py_core {

namespace {

// Every Python future a read or a query makes joins and leaves it under this
// lock, so a fork may catch another thread holding it; the child makes
// futures of its own.
struct registry_state {
    base::fork_safe_mutex mutex;
    std::unique_ptr<std::set<cancellable*>> members; // present while on
};

registry_state& registry()
{
    // Never destroyed: futures released during exit still look at it.
    static auto* const state = new registry_state;
    return *state;
}

// Made while the library loads, so that its lock is older than the module's
// fork handler, which switches the registry off before a fork and on after
// it while this lock is free.
[[maybe_unused]] auto* const registry_made_at_load = &registry();

} // namespace

cancellable::cancellable()
{
    if (Py_IsInitialized() == 0) {
        return;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.members) {
        r.members->insert(this);
    }
}

cancellable::~cancellable()
{
    unregister_cancellable(this);
}

void unregister_cancellable(const cancellable* member)
{
    if (Py_IsInitialized() == 0) {
        return;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.members) {
        r.members->erase(const_cast<cancellable*>(member));
    }
}

void enable_future_registry()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.members) {
        r.members = std::make_unique<std::set<cancellable*>>();
    }
}

void disable_future_registry()
{
    std::unique_ptr<std::set<cancellable*>> members;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    members = std::move(r.members);
}

void cancel_all_futures()
{
    if (Py_IsInitialized() == 0) {
        return;
    }
    auto& r = registry();
    std::vector<std::shared_ptr<cancellable>> live;
    {
        std::lock_guard lock(r.mutex);
        if (!r.members || r.members->empty()) {
            return;
        }
        live.reserve(r.members->size());
        for (cancellable* member : *r.members) {
            // A member whose last owner is gone is being destroyed; skip it.
            if (auto strong = member->weak_from_this().lock()) {
                live.push_back(std::move(strong));
            }
        }
    }
    for (const auto& member : live) {
        member->cancel();
    }
    {
        std::lock_guard lock(r.mutex);
        if (r.members) {
            r.members->clear();
        }
    }
    // `live` may hold the last references; they go here, outside the lock.
}

} // namespace py_core
