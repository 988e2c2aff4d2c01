// Committing the dataset-level operations staged on a writable dataset.

#include <memory>
#include <utility>
#include <unordered_set>

#include "morvenic/dataset.hpp"
#include "morvlog/transaction.hpp"

namespace morvenic {

namespace {

async::continuation_target here() { return async::continuation_target::any_thread(); }

} // namespace

async::promise<void> dataset::commit(std::optional<std::string> message)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    if (pending_operations.empty()) {
        return from_snapshot().then([](bool) {}, here());
    }
    // The transaction gets copies: the staged operations stay until the
    // commit is known to have been written, so a failure loses none.
    auto committed = std::make_shared<std::unordered_set<const morvlog::operation*>>();
    auto transaction = log->begin_transaction(log->meta_branch());
    transaction->message = std::move(message);
    for (const auto& op : pending_operations) {
        committed->insert(op.get());
        transaction->operations.push_back(op->clone());
    }
    return log->commit(std::move(transaction))
        .then(
            [self, committed](std::string) {
                // Drop exactly the operations this commit carried; any staged
                // meanwhile stay for the next commit.
                icm::vector<std::unique_ptr<morvlog::operation>> remaining;
                for (auto& op : self->pending_operations) {
                    if (!committed->contains(op.get())) {
                        remaining.push_back(std::move(op));
                    }
                }
                self->pending_operations = std::move(remaining);
                return self->from_snapshot();
            },
            // Staging happens on the main queue too: the list changes there only.
            async::continuation_target::main())
        .then([](bool) {}, here());
}

} // namespace morvenic
