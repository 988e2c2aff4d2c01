#include "storage/local/memory_store.hpp"

#include <mutex>

#include "base/fork_safe_mutex.hpp"

namespace storage {

template class synchronized_storage_data<std::string, memory_entry>;

std::atomic<std::uint64_t> memory_etag_counter{1};

namespace {

// Every open of a mem:// dataset looks its store up here, so a fork may
// catch another thread holding the lock.
struct memory_store_registry {
    base::fork_safe_mutex mutex;
    std::map<std::string, std::shared_ptr<memory_store>> stores;
};

memory_store_registry& registry()
{
    // Never destroyed: stores may be opened on worker threads during exit.
    static auto* const instance = new memory_store_registry;
    return *instance;
}

// Made while the library loads, so that its lock is older than every store's
// and is taken after theirs before a fork: a store is never locked while the
// registry is held, so the two orders never meet.
[[maybe_unused]] auto* const registry_made_at_load = &registry();

} // namespace

std::shared_ptr<memory_store> get_memory_store(const std::string& name)
{
    // Made before the lock: a store registers its lock's fork handler, and
    // the unused one is released after the lock.
    auto fresh = std::make_shared<memory_store>();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.stores.try_emplace(name, std::move(fresh));
    return it->second;
}

} // namespace storage
