#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog {

namespace impl {
class lock_renewal;
} // namespace impl

// How a lock held for the length of a piece of work is kept: its holder
// writes its object again every `renew_every_ms`, and an object not written
// for `stale_after_seconds` is taken for one whose holder died. The holder
// writes its `stale_after_seconds` into the object, and a contender judges
// the lock by what is written there, never by its own lease: a process
// started with a short lease of its own cannot take a live holder's lock.
// What is written counts up to `longest_stale_seconds` (or the lease's own
// `stale_after_seconds` when that is longer), and an object with no lease
// in it (empty, as older writers leave it, or unreadable) gets that longest
// time.
struct lock_lease {
    std::int64_t stale_after_seconds = 0;
    std::int64_t renew_every_ms = 0;
    std::int64_t longest_stale_seconds = 0;
};

// The lease of the "index" and "vacuum" locks: renewed every 30 s, stale
// after 120 s, so a build or compaction killed midway keeps the next one
// out for two minutes at most however long it had run. The environment
// variable MORVENIC_TEST_WORK_LOCK_LEASE ("<stale seconds>,<renew ms>",
// read once, stale seconds at most 120) shortens the lease that this
// process writes and renews; the 120 s bound by which it judges the locks
// of others stays.
lock_lease work_lock_lease();

// A cross-process lock held as an object "<name>.lock" in a branch's log
// directory. Whoever creates the object holds the lock; a stale object is
// swept and the creation tried once more. A lock taken with a lease holds
// the lease's text, is renewed while it is held and is judged by the lease
// written in it (see `lock_lease`); one taken with a bare time to live is
// empty, is not renewed, and its taker judges any object in the way by its
// own time to live against the object's last-modified time. Dropping a held lock stops its
// renewals and deletes its object, but only while it still carries the ETag
// of the holder's latest write, so a lock that another process has taken
// since is never deleted.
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
    // The same with the object in the way judged by the lease written in it,
    // and a held lock renewed on the process's timer thread until it is
    // dropped. At most one more read, of the object's text.
    static async::promise<lock> acquire(std::shared_ptr<storage::writer> writer, std::string_view branch,
                                        std::string_view name, lock_lease lease);

    // Deletes the object of a held lock (ETag-conditional); an empty lock
    // completes at once.
    static async::promise<void> release(lock&& held);

    bool held() const noexcept { return writer_ != nullptr; }
    const std::string& path() const noexcept { return path_; }
    // The ETag of the holder's latest write of the object.
    std::string etag() const;
    // The renewals that have landed (none for a lock without a lease).
    std::uint64_t renewals() const;

    // "_morvenic_log/<branch>/<name>.lock" with forward slashes only.
    static std::string path_of(std::string_view branch, std::string_view name);

private:
    std::shared_ptr<storage::writer> writer_;
    std::string path_;
    std::string etag_;
    // Set for a held lock taken with a lease; it owns the latest ETag.
    std::shared_ptr<impl::lock_renewal> renewal_;
};

namespace impl {
// The text that the holder of a lock taken with a lease writes into its
// object, the same at every renewal.
std::string lease_text(const lock_lease& lease);

// The stale seconds that a lock object's text names, or nothing when the text
// is not one that `lease_text` writes (empty, cut short, anything else).
std::optional<std::int64_t> written_stale_seconds(std::string_view text) noexcept;

// The time to live that a contender with `lease` gives an object whose text
// names `written`.
std::int64_t judged_stale_seconds(std::optional<std::int64_t> written, const lock_lease& lease) noexcept;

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

// The same for a lock object judged by the lease written in it (see
// `judged_stale_seconds`). An object rewritten between the read of its
// record and that of its text is fresh: its holder is alive.
async::promise<stale_sweep> remove_if_lease_lapsed(std::shared_ptr<storage::writer> writer, std::string path,
                                                   lock_lease lease);
} // namespace impl

} // namespace morvlog
