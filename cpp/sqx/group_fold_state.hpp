#pragma once

// The folds of one group column, shared by the fold columns of every item
// over it. The first read of any of them reads the values once and folds
// every group; later reads answer from the stored folds.

#include <memory>
#include <mutex>
#include <optional>

#include "async/promise.hpp"
#include "heimdall_common/group_column.hpp"
#include "sqx/group_folds.hpp"
#include "storage/records.hpp"

namespace sqx::impl {

// Immutable but for its settled result, which only the accessors touch,
// under the lock. Reached from any reading thread.
class group_fold_state : public std::enable_shared_from_this<group_fold_state> {
public:
    using results_ptr = std::shared_ptr<const group_fold_results>;

    explicit group_fold_state(std::shared_ptr<heimdall_common::impl::group_column> groups);

    // The folds of every group; null when the one-pass folds do not apply
    // and the general path must answer. A failed read of the values fails
    // the promise with its error and is tried again by the next read.
    // Readers that arrive while the first read runs read and fold too: the
    // first result settled is kept.
    async::promise<results_ptr> results(storage::fetch_options options);

private:
    // The settled result: nullopt while none is.
    std::optional<results_ptr> settled() const;
    results_ptr settle(results_ptr r);

    const std::shared_ptr<heimdall_common::impl::group_column> groups_;
    mutable std::mutex lock_;
    std::optional<results_ptr> settled_;
};

// The state shared by the fold columns over `groups`: the one already made
// while a fold column over it lives, else a new one.
std::shared_ptr<group_fold_state> fold_state_of(const std::shared_ptr<heimdall_common::impl::group_column>& groups);

} // namespace sqx::impl
