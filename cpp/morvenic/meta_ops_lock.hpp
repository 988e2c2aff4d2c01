#pragma once

// Write access to the dataset-level state of a dataset: the checks that a
// change may be made at all, and the cross-process lock under which branch
// and tag changes check names and commit.

#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "morvlog/lock.hpp"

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
struct meta_ops_lock_wait {
    std::int64_t deadline_ms = 45000;
    std::int64_t initial_delay_ms = 50;
    std::int64_t max_delay_ms = 2000;
};

// Seconds after which a "meta_ops" lock left behind counts as stale.
inline constexpr std::int64_t meta_ops_lock_ttl_seconds = 30;

// Takes the commit-log lock "meta_ops" in the log directory of the
// dataset's main branch (the branch without a base), retrying with back-off
// while another holder has it. A lock still contended at the deadline fails
// with `morvenic::exception` "meta_ops lock contended"; storage errors fail
// at once. The lock is released when the last holder drops it.
async::promise<std::shared_ptr<morvlog::lock>> acquire_meta_ops_lock(const std::shared_ptr<dataset>& ds,
                                                                     meta_ops_lock_wait wait = {});

} // namespace impl

} // namespace morvenic
