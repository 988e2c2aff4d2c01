#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/wal/wal_fold_plan.hpp"

namespace morvenic {

class data_container;

namespace impl {

class data_container_base;

// Folds the branch's staged write-ahead-log entries into the table; resolves
// to whether a fold committed at least one entry. With the WAL flag off it
// resolves to false at once, touching nothing. With the flag on it throws
// std::runtime_error "Cannot fold WAL with uncommitted changes" while the
// container holds uncommitted changes.
//
// Not forced, a fresh rebuild marker, a cached listing below both triggers
// or another writer's valid lease end it with false. Forced, it overwrites
// the lease and folds whatever is pending. The entries are appended and
// committed in batches of at most `fold_rows_per_commit` rows (one entry may
// exceed it alone), each commit carrying its own foldWal operation; then the
// folded and stale files are removed and the lease is released. A fold
// that folds nothing releases its lease as well. The container is kept
// alive by the chain.
async::promise<bool> fold_staged_wal(const std::shared_ptr<data_container>& container, bool force);

// Removes WAL files a committed fold made obsolete. Not forced, it removes
// nothing while a rebuild marker is fresh, when the branch-id lookup fails,
// or when the branch name now maps to another id (a stale folding handle,
// logged at info level). Removal failures are ignored.
async::promise<void> fold_gc(const std::shared_ptr<data_container_base>& container, std::vector<std::string> paths,
                             bool force);
// Starts every removal at once and resolves when all are done, whatever
// they gave.
async::promise<void> remove_wal_files(const std::shared_ptr<data_container_base>& container,
                                      const std::vector<std::string>& paths);

} // namespace impl

} // namespace morvenic
