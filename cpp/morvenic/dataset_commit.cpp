// Committing the dataset-level operations staged on a writable dataset.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvenic/dataset.hpp"
#include "morvenic/metadata_compactor.hpp"
#include "morvlog/transaction.hpp"

namespace morvenic {

using async::targets::here;

async::promise<void> dataset::commit(std::optional<std::string> message)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    // The transaction gets copies: the staged operations stay until the
    // commit is known to have been written, so a failure loses none.
    auto committed = std::make_shared<std::unordered_set<const morvlog::operation*>>();
    std::vector<std::unique_ptr<morvlog::operation>> copies;
    {
        std::lock_guard lock(pending_mutex_);
        for (const auto& op : pending_operations_) {
            committed->insert(op.get());
            copies.push_back(op->clone());
        }
    }
    if (copies.empty()) {
        return from_snapshot().then([](bool) {}, here());
    }
    auto transaction = log->begin_transaction(log->meta_branch());
    transaction->message = std::move(message);
    for (auto& op : copies) {
        transaction->operations.push_back(std::move(op));
    }
    // The log folds a run of small `_meta` commits with the metadata
    // compactor, so that loading the dataset does not read every one.
    return log->commit(std::move(transaction), morvlog::compactor(&impl::compact_metadata_commits))
        .then(
            [self, committed](std::string) {
                // Drop exactly the operations this commit carried; any staged
                // meanwhile stay for the next commit.
                {
                    std::lock_guard lock(self->pending_mutex_);
                    auto& staged = self->pending_operations_;
                    staged.erase(std::remove_if(staged.begin(), staged.end(),
                                                [&](const auto& op) { return committed->contains(op.get()); }),
                                 staged.end());
                }
                return self->from_snapshot();
            },
            async::continuation_target::main())
        .then([](bool) {}, here());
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
