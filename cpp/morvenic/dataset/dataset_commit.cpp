// Committing the dataset-level operations staged on a writable dataset.

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/result.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/metadata_compactor.hpp"
#include "morvlog/commit/transaction.hpp"

namespace morvenic {

using async::targets::here;

async::promise<void> dataset::commit(std::optional<std::string> message)
{
    return start_commit(std::move(message)).done;
}

dataset::started_commit dataset::start_commit(std::optional<std::string> message)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    // The commit claims the staged operations: a commit started meanwhile
    // finds them gone and does not write them a second time. The log gets
    // copies; the claimed operations go back in front of any staged since
    // when the commit fails, so a failure loses none.
    auto claimed = std::make_shared<icm::vector<std::unique_ptr<morvlog::operation>>>();
    {
        std::lock_guard lock(pending_mutex_);
        claimed->swap(pending_operations_);
    }
    if (claimed->empty()) {
        if (!log->has_open_transactions()) {
            return {from_snapshot().then([](bool) {}, here()), false};
        }
        // Another commit may carry what was staged before this call: this
        // one settles behind it, in the log's queue, with nothing to write.
        return {log->commit(log->begin_transaction(log->meta_branch()))
                    .then([self](std::string) { return self->from_snapshot(); }, async::continuation_target::main())
                    .then([](bool) {}, here())};
    }
    auto transaction = log->begin_transaction(log->meta_branch());
    transaction->message = std::move(message);
    transaction->operations.reserve(claimed->size());
    for (const auto& op : *claimed) {
        transaction->operations.push_back(op->clone());
    }
    // The log folds a run of small `_meta` commits with the metadata
    // compactor, so that loading the dataset does not read every one.
    auto written = log->commit(std::move(transaction), morvlog::compactor(&impl::compact_metadata_commits));
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(written).then(
        [self, claimed, handle = handle](async::result<std::string>&& outcome) mutable {
            if (!outcome.has_value()) {
                self->give_back(std::move(*claimed));
                if (outcome.has_exception()) {
                    handle.set_exception(outcome.exception());
                } else {
                    handle.cancel();
                }
                return;
            }
            claimed->clear();
            self->from_snapshot().then(
                [handle](async::result<bool>&& replayed) { async::settle_as_done(handle, replayed); }, here());
        },
        async::continuation_target::main());
    return {std::move(result)};
}

void dataset::give_back(icm::vector<std::unique_ptr<morvlog::operation>> claimed)
{
    std::lock_guard lock(pending_mutex_);
    for (auto& op : pending_operations_) {
        claimed.push_back(std::move(op));
    }
    pending_operations_.swap(claimed);
}

void dataset::stage(std::unique_ptr<morvlog::operation> op)
{
    std::lock_guard lock(pending_mutex_);
    pending_operations_.push_back(std::move(op));
}

bool dataset::has_pending_operations() const
{
    std::lock_guard lock(pending_mutex_);
    return !pending_operations_.empty();
}

std::size_t dataset::pending_operation_count() const
{
    std::lock_guard lock(pending_mutex_);
    return pending_operations_.size();
}

bool dataset::is_staged(const morvlog::operation* op) const
{
    std::lock_guard lock(pending_mutex_);
    return std::any_of(pending_operations_.begin(), pending_operations_.end(),
                       [op](const auto& staged) { return staged.get() == op; });
}

void dataset::take_back(const morvlog::operation* op)
{
    std::lock_guard lock(pending_mutex_);
    pending_operations_.erase(std::remove_if(pending_operations_.begin(), pending_operations_.end(),
                                             [op](const auto& staged) { return staged.get() == op; }),
                              pending_operations_.end());
}

bool dataset::drop_pending_operations()
{
    icm::vector<std::unique_ptr<morvlog::operation>> dropped;
    {
        std::lock_guard lock(pending_mutex_);
        dropped.swap(pending_operations_);
    }
    return !dropped.empty();
}

} // namespace morvenic
