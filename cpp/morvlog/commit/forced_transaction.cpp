// Transactions that are written even without operations: a merge records its
// message and its new version in an empty commit, the explicit compaction
// the merged run of small commits.

#include "morvlog/impl/log_state.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog {

std::shared_ptr<transaction> morvlog::begin_forced_transaction(std::shared_ptr<branch> owner, bool force_compaction)
{
    auto t = std::make_shared<transaction>();
    impl::pending_commit record;
    record.t = t;
    record.owner = std::move(owner);
    record.force_commit = true;
    record.force_compaction = force_compaction;
    impl_->with_queue([&record](impl::commit_queue& q) { q.entries.push_back(std::move(record)); });
    return t;
}

} // namespace morvlog
