#include "morvenic/dataset/meta_ops_lock.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/retryable_promise.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

// The id of the branch without a base: the one branch that can be neither
// renamed nor deleted, so every writer of the dataset finds the same
// directory, and one that the data-file cleanup keeps as live.
std::string main_branch_directory(const dataset& ds)
{
    const auto table = ds.branches();
    for (const auto& [id, b] : table->live) {
        if (!b->is_deleted() && !b->base()) {
            return id;
        }
    }
    throw branch_not_found_exception("main");
}

} // namespace

std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset>& weak)
{
    auto ds = weak.lock();
    if (!ds) {
        throw dataset_unavailable_exception();
    }
    if (!ds->log || ds->log->is_read_only()) {
        throw read_only_dataset_modification_exception();
    }
    return ds;
}

std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset_view>& weak)
{
    auto view = weak.lock();
    if (!view) {
        throw dataset_unavailable_exception();
    }
    auto ds = std::dynamic_pointer_cast<dataset>(view);
    if (!ds) {
        throw read_only_dataset_modification_exception();
    }
    return lock_dataset_for_write(std::weak_ptr<dataset>(ds));
}

async::retry_policy meta_ops_retry_policy(const meta_ops_lock_wait& wait)
{
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = wait.deadline_ms;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = wait.initial_delay_ms;
    policy.max_delay_ms = wait.max_delay_ms;
    policy.jitter = 1.0;
    // Contention and storage errors alike: a storage failure while the lock
    // object is made or checked may pass, and the deadline bounds the wait.
    policy.is_retryable = [](const std::exception_ptr&) { return true; };
    return policy;
}

async::promise<std::shared_ptr<meta_ops_lease>> acquire_meta_ops_lock(const std::shared_ptr<dataset>& ds,
                                                                      meta_ops_lock_wait wait)
{
    auto writer = ds->log->manager()->writer;
    if (!writer) {
        throw read_only_dataset_modification_exception();
    }
    auto directory = main_branch_directory(*ds);
    return async::make_retryable_promise(
        [writer = std::move(writer), directory = std::move(directory), interval = wait.renew_interval_ms]() {
            const morvlog::lock_lease lease{meta_ops_lock_ttl_seconds, std::max<std::int64_t>(1, interval)};
            return morvlog::lock::acquire(writer, directory, "meta_ops", lease)
                .then(
                    [](morvlog::lock held) {
                        if (!held.held()) {
                            // Another writer holds a fresh lock object.
                            throw std::runtime_error("meta_ops lock contended");
                        }
                        return std::make_shared<meta_ops_lease>(std::move(held));
                    },
                    async::continuation_target::any_thread());
        },
        meta_ops_retry_policy(wait));
}

} // namespace morvenic::impl
