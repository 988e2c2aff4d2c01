#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "storage/records.hpp"
#include "storage/writer.hpp"

namespace morvlog {

// A cross-process lock held as an empty object "<name>.lock" in a branch's
// log directory. Whoever creates the object holds the lock; an object older
// than the time to live is swept and the creation tried once more. Nothing
// renews a held lock. Dropping a held lock deletes its object, but only while
// it still carries the ETag of its creation, so a lock that another process
// has taken since is never deleted.
class lock {
public:
    lock() = default;
    lock(std::shared_ptr<storage::writer> writer, std::string path, std::string etag);
    lock(lock&& other) noexcept;
    lock& operator=(lock&& other) noexcept;
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;
    // Starts the release of a held lock and returns at once.
    ~lock();

    // A held lock, the empty lock when another holder has it, or the storage
    // error. At most two creates, one metadata read and one delete; never
    // waits.
    static async::promise<lock> acquire(std::shared_ptr<storage::writer> writer, std::string_view branch,
                                        std::string_view name, std::int64_t ttl_seconds);

    // Deletes the object of a held lock (ETag-conditional); an empty lock
    // completes at once.
    static async::promise<void> release(lock&& held);

    // Hands a held lock's object over to the caller, who deletes it: the
    // writer (null for an empty lock), the lock left empty and not released.
    static std::shared_ptr<storage::writer> disown(lock&& held) noexcept;

    bool held() const noexcept { return writer_ != nullptr; }
    const std::string& path() const noexcept { return path_; }
    const std::string& etag() const noexcept { return etag_; }

    // "_morvenic_log/<branch>/<name>.lock" with forward slashes only.
    static std::string path_of(std::string_view branch, std::string_view name);

private:
    std::shared_ptr<storage::writer> writer_;
    std::string path_;
    std::string etag_;
};

namespace impl {
// True when an object last modified at `last_modified_ns` has outlived the
// time to live at `now_ns`; an age equal to it is not stale.
bool is_stale_lock(std::int64_t now_ns, std::int64_t last_modified_ns, std::int64_t ttl_seconds) noexcept;

enum class stale_sweep {
    // The object is younger than its time to live and stays.
    fresh,
    // No object at the path.
    absent,
    // The object was stale: removed, unless it changed since it was tested.
    swept,
};

// Removes the object at `path` when it has outlived `ttl_seconds`. Only the
// object whose ETag the test saw is removed, so one created there since by
// another writer survives.
async::promise<stale_sweep> remove_if_stale(std::shared_ptr<storage::writer> writer, std::string path,
                                            std::int64_t ttl_seconds);
} // namespace impl

} // namespace morvlog
