/*
 * Keeps a process-wide table of memory stores by name: the first request for a name adds its
 * store, and later ones share it.
 */
#include "storage/memory_store.hpp"

#include <mutex>

namespace storage {

template class synchronized_storage_data<std::string, memory_entry>;

std::atomic<std::uint64_t> memory_etag_counter{1};

namespace {

struct memory_store_registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<memory_store>> stores;
};

memory_store_registry& registry()
{
    static memory_store_registry instance;
    return instance;
}

} // namespace

std::shared_ptr<memory_store> get_memory_store(const std::string& name)
{
    auto fresh = std::make_shared<memory_store>();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // For a known name try_emplace leaves fresh unmoved, and the spare store is destroyed after
    // the lock is released.
    auto [it, inserted] = r.stores.try_emplace(name, std::move(fresh));
    return it->second;
}

} // namespace storage
