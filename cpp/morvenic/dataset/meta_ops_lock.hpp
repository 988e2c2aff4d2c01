#pragma once

// Write access to the dataset-level state of a dataset: the checks that a
// change may be made at all, and the cross-process lock under which branch
// and tag changes check names and commit.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "async/retry_policy.hpp"
#include "morvlog/locks/lock.hpp"

namespace morvenic {

class dataset;
class dataset_view;

namespace impl {

// The dataset behind `weak`, when it may be changed:
// `dataset_unavailable_exception` when it is gone,
// `read_only_dataset_modification_exception` when its commit log has no
// storage writer.
std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset>& weak);
// The same for the owner of a branch: a view that is not a writable dataset
// is read-only.
std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset_view>& weak);

// How long a contended "meta_ops" lock is waited for. The default outlasts
// the lock's time to live, so the lock of a writer that died is swept and
// taken rather than reported as contended.
// Seconds after which a "meta_ops" lock left behind counts as stale.
inline constexpr std::int64_t meta_ops_lock_ttl_seconds = 30;

// Attempts continue until the deadline, each after a delay drawn uniformly
// from zero to a bound that starts at the initial delay and doubles up to
// the maximum (full jitter).
struct meta_ops_lock_wait {
    std::int64_t deadline_ms = 45000;
    std::int64_t initial_delay_ms = 25;
    std::int64_t max_delay_ms = 500;
    // How often a held lock's lease is renewed: well inside its time to
    // live, so that a change that runs longer is never swept by another
    // writer as a dead one's.
    std::int64_t renew_interval_ms = meta_ops_lock_ttl_seconds * 1000 / 3;
};

// A held "meta_ops" lock. While it is held its object is rewritten every
// renew interval, conditional on the ETag of the previous write, so that
// its age stays below the time to live; a renewal that finds another
// object there (the lease was lost) stops and logs. Dropping the last
// reference cancels the renewals and deletes the object, but only while it
// still carries this holder's latest ETag: a lock that another writer holds
// is never deleted. Any thread may drop it.
class meta_ops_lease {
public:
    explicit meta_ops_lease(morvlog::lock held) : held_(std::move(held)) {}
    meta_ops_lease(const meta_ops_lease&) = delete;
    meta_ops_lease& operator=(const meta_ops_lease&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return held_.path(); }
    // The ETag of the holder's latest write of the object.
    [[nodiscard]] std::string etag() const { return held_.etag(); }
    // The number of renewals that have landed.
    [[nodiscard]] std::uint64_t renewals() const { return held_.renewals(); }

private:
    morvlog::lock held_;
};

// The retry settings of an acquisition: every failed attempt (contention
// or a storage error) is retried until the deadline.
async::retry_policy meta_ops_retry_policy(const meta_ops_lock_wait& wait);

// Takes the commit-log lock "meta_ops" in the log directory of the
// dataset's main branch (the branch without a base), retrying with back-off
// while another holder has it or the storage fails. When the deadline ends
// the tries, the promise fails with the last attempt's error: a lock still
// contended gives `std::runtime_error` "meta_ops lock contended". A dataset
// without a main branch throws `branch_not_found_exception` for "main" at
// the call. The lock is released when the last holder drops it.
async::promise<std::shared_ptr<meta_ops_lease>> acquire_meta_ops_lock(const std::shared_ptr<dataset>& ds,
                                                                      meta_ops_lock_wait wait = {});

} // namespace impl

} // namespace morvenic
