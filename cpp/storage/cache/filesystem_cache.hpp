#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/promise.hpp"

namespace storage {

// Whole remote objects kept in one flat local directory within a size
// budget. Several processes may share the directory: a data file only ever
// appears by the rename of a complete temporary file, and each process keeps
// its own catalog, rebuilt from the key files when it is configured.
//
// Files of an object whose key hashes to <name>: <name> (the bytes),
// <name>.key (the key, no line terminator) and, while it is being written, a
// temporary file ending in ".tmp".
class filesystem_cache {
public:
    struct entry {
        std::string file_name;
        std::uint64_t size = 0;
    };

    // How a key names its data file; tests give one that makes keys collide.
    using file_naming = std::string (*)(std::string_view key);

    filesystem_cache() = default;
    explicit filesystem_cache(file_naming naming) noexcept : naming_(naming) {}
    filesystem_cache(const filesystem_cache&) = delete;
    filesystem_cache& operator=(const filesystem_cache&) = delete;

    // Enables the cache in `directory` (created when missing) and rebuilds the
    // catalog from the key files found there. Entries already known stay.
    void configure(const std::filesystem::path& directory, std::uint64_t budget_bytes);
    // Disables the cache and forgets everything it knew.
    void reset();

    // Admits an object. True when it was already known or has been written;
    // false when it is larger than a quarter of the budget or a write failed.
    // Another key whose file has the same name loses its entry: it is never
    // served these bytes.
    bool store(const std::string& key, std::string_view bytes);
    // `store` as a task on the storage work queue, over a copy of the bytes.
    async::promise<bool> store_async(const std::string& key, std::string_view bytes);

    bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
    std::uint64_t budget_bytes() const noexcept { return budget_bytes_.load(std::memory_order_acquire); }
    std::uint64_t stored_bytes() const noexcept { return stored_bytes_.load(std::memory_order_acquire); }
    std::filesystem::path directory() const;
    // The catalog entry of a key, if any (taken under the shared lock).
    bool lookup(const std::string& key, entry& out) const;

    // The lock that readers of cached files hold while they read; stores
    // take it exclusively.
    std::shared_mutex& mutex() const noexcept { return mutex_; }
    // Under a shared or exclusive hold of `mutex()`.
    const std::filesystem::path& directory_locked() const noexcept { return directory_; }
    const entry* find_locked(const std::string& key) const;

private:
    void evict_locked(std::uint64_t incoming);
    void set_entry_locked(const std::string& key, entry e);
    void erase_file_locked(const std::string& file_name);
    // Removes the catalog entry, if any, whose data file is `file_name`, and
    // its bytes from `stored_bytes`.
    void drop_owner_of_locked(const std::string& file_name);
    void update_enabled_locked();

    file_naming naming_ = nullptr; // null: fs_cache_file_name
    mutable std::shared_mutex mutex_;
    std::filesystem::path directory_;
    std::atomic<std::uint64_t> budget_bytes_{0};
    std::atomic<std::uint64_t> stored_bytes_{0};
    std::atomic<bool> enabled_{false};
    std::unordered_map<std::string, entry> catalog_;
    // file name -> key, so that an eviction finds an entry without a scan.
    std::unordered_map<std::string, std::string> key_of_file_;
};

// The process-wide cache; starts disabled.
filesystem_cache& fs_cache_instance();

// Configures the process-wide cache from MORVENIC_FS_CACHE_PATH and
// MORVENIC_FS_CACHE_SIZE_MB (mebibytes, 8192 when unset or not a number; 0
// leaves the cache disabled). Does nothing when the path is unset or empty.
// Run at start-up and after a fork, in parent and child.
void configure_fs_cache_from_environment();

// False for the files that change in place (commit files and branch
// counters), which must never be served from the cache.
bool is_cacheable_path(std::string_view path);

// The data file name of a cache key: its 64-bit FNV-1a hash as 16 lower-case
// hexadecimal digits.
std::string fs_cache_file_name(std::string_view key);

} // namespace storage
