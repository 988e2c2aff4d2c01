#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "morvenic/container/integrity_report.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

// How long after a later commit was stored an id below it may still be
// claimed and unwritten: that commit waits for its predecessors, then marks
// the ids still missing as abandoned; this leaves as long again for the
// marker to be stored.
inline constexpr std::chrono::milliseconds abandoned_commit_deadline{4000};

// One error of code "missing_commit" for every commit id of the snapshot's
// own branch that lost its commit file (see `morvlog::missing_commit_ids`):
// the branch still opens without that commit's rows, so the loss is
// reported instead of failing the open. An id counts as lost only once the
// next stored commit above it is older than `abandoned_commit_deadline` at
// `now_ns` (nanoseconds since the Unix epoch): before that its writer may
// still be storing it, or a marker may still fill it.
std::vector<integrity_issue> missing_commit_issues(const morvlog::snapshot& snapshot, std::int64_t now_ns);

// Appends to `report` the issues of `snapshot` now and logs a warning for
// each one that `previous` (what the rebuild before found) does not hold.
void add_missing_commit_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot,
                               const std::vector<integrity_issue>& previous);

} // namespace morvenic::impl
