#include "morvenic_api/pg_query_hook.hpp"

#include <mutex>
#include <utility>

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
        hook_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    pg_query_function hook_;
};

hook_slot& slot()
{
    static hook_slot the_slot;
    return the_slot;
}

} // namespace

pg_query_function pg_query_hook() { return slot().get(); }

void set_pg_query_hook(pg_query_function hook) { slot().set(std::move(hook)); }

} // namespace morvenic_api
