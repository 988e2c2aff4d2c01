#pragma once

#include <memory>

#include "async/promise.hpp"

namespace morvenic {

class data_container;

namespace impl {

inline constexpr const char* wal_fold_unavailable =
    "Folding the write-ahead log into datafiles is not available yet; the staged entries stay in the log";

// Folds the branch's staged write-ahead-log entries into the table; resolves
// to whether a fold committed. With the WAL flag off it resolves to false at
// once, touching nothing. With the flag on it throws std::runtime_error
// "Cannot fold WAL with uncommitted changes" while the container holds
// uncommitted changes.
//
// The fold itself (listing, lease, plan, appends, commit) is not built: with
// the flag on and nothing uncommitted the promise fails with
// morvenic::exception `wal_fold_unavailable`, so no caller mistakes staged
// rows for folded ones.
async::promise<bool> fold_staged_wal(const std::shared_ptr<data_container>& container, bool force);

} // namespace impl

} // namespace morvenic
