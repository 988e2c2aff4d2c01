#include "morvenic_api/bridges/pg_query_hook.hpp"

#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace morvenic_api {

namespace {

// The hook is read by tag opens on pool threads while the module installs
// it: a copy is handed out under the lock, never a reference.
class hook_slot {
public:
    pg_query_function get() const
    {
        std::lock_guard lock(mutex_);
        return hook_;
    }
    void set(pg_query_function hook)
    {
        std::lock_guard lock(mutex_);
        // The replaced hook goes with `hook`, after the lock.
        std::swap(hook_, hook);
    }

private:
    // A fork may catch a tag open holding it.
    mutable base::fork_safe_mutex mutex_;
    pg_query_function hook_;
};

hook_slot& slot()
{
    static hook_slot the_slot;
    return the_slot;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const slot_made_at_load = &slot();

} // namespace

pg_query_function pg_query_hook()
{
    return slot().get();
}

void set_pg_query_hook(pg_query_function hook)
{
    slot().set(std::move(hook));
}

} // namespace morvenic_api
