/*
 * Guards writes to a dataset: one step turns a weak reference into a writable dataset or throws,
 * the next takes the dataset's meta_ops lock, retrying while another holder has it. The lock lives
 * in the main branch's directory, so writers on different branches compete for the same one.
 */
#include "morvenic/meta_ops_lock.hpp"

#include <exception>
#include <string>
#include <utility>

#include "async/retryable_promise.hpp"
#include "morvenic/dataset.hpp"
#include "morvenic/exceptions.hpp"

namespace morvenic::impl {

namespace {

// Another holder had the lock at the attempt; the only failure retried.
BASE_EXCEPTION_TEXT(meta_ops_lock_contended, exception, "meta_ops lock contended");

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
    throw exception("The dataset has no main branch");
}

} // namespace

std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset>& weak)
{
    auto ds = weak.lock();
    if (!ds) {
        throw dataset_unavailable_exception();
    }
    // A dataset without a log is treated as read-only.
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
    // A view that is not itself a dataset cannot be written; one that is goes through the same
    // checks as above.
    auto ds = std::dynamic_pointer_cast<dataset>(view);
    if (!ds) {
        throw read_only_dataset_modification_exception();
    }
    return lock_dataset_for_write(std::weak_ptr<dataset>(ds));
}

// Expects a dataset that passed lock_dataset_for_write, as its log is used directly. A missing
// writer or main branch throws from the call itself, not through the promise.
async::promise<std::shared_ptr<morvlog::lock>> acquire_meta_ops_lock(const std::shared_ptr<dataset>& ds,
                                                                     meta_ops_lock_wait wait)
{
    auto writer = ds->log->manager()->writer;
    if (!writer) {
        throw read_only_dataset_modification_exception();
    }
    auto directory = main_branch_directory(*ds);
    async::retry_policy policy;
    policy.max_attempts = 0;
    policy.deadline_ms = wait.deadline_ms;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = wait.initial_delay_ms;
    policy.max_delay_ms = wait.max_delay_ms;
    policy.jitter = 0.5;
    // Any other error ends the attempts and reaches the caller.
    policy.is_retryable = [](const std::exception_ptr& error) { return base::holds<meta_ops_lock_contended>(error); };
    return async::make_retryable_promise(
        [writer = std::move(writer), directory = std::move(directory)]() {
            return morvlog::lock::acquire(writer, directory, "meta_ops", meta_ops_lock_ttl_seconds)
                .then(
                    [](morvlog::lock held) {
                        // Contention arrives as a lock that is not held, not as an error, so it is
                        // thrown here to make the policy retry.
                        if (!held.held()) {
                            throw meta_ops_lock_contended();
                        }
                        return std::make_shared<morvlog::lock>(std::move(held));
                    },
                    async::continuation_target::any_thread());
        },
        std::move(policy));
}

} // namespace morvenic::impl
