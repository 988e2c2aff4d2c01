#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/records.hpp"

namespace storage {

// One in-memory object store: an ordered map from object key to value,
// guarded by a reader-writer lock (shared for lookups and listings,
// exclusive for writes and removals). Stores are the process's, and a forked
// child reads the ones it inherited, so the lock is fork-safe; the calls
// made under it neither wait nor take other locks.
template <typename Key, typename Value>
class synchronized_storage_data {
public:
    using map_type = std::map<Key, Value>;

    // Calls `f(map)` under the shared lock.
    template <typename F>
    decltype(auto) read(F&& f) const
    {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const map_type&>(map_));
    }

    // Calls `f(map)` under the exclusive lock.
    template <typename F>
    decltype(auto) write(F&& f)
    {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(map_);
    }

private:
    map_type map_;
    mutable base::fork_safe_shared_mutex mutex_;
};

// A stored object: its metadata (path = the store key) and its bytes.
using memory_entry = std::pair<resource_meta, base::read_buffer>;
using memory_store = synchronized_storage_data<std::string, memory_entry>;

extern template class synchronized_storage_data<std::string, memory_entry>;

// The store registered under `name` (the text after "mem://", unchanged),
// made empty on first use. Registered stores live until the process ends.
std::shared_ptr<memory_store> get_memory_store(const std::string& name);

// The process-wide ETag numbers of in-memory writes, starting at 1.
extern std::atomic<std::uint64_t> memory_etag_counter;

} // namespace storage
