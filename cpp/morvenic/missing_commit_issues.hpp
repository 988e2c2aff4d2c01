#pragma once

#include <vector>

#include "morvenic/integrity_report.hpp"
#include "morvlog/snapshot.hpp"

namespace morvenic::impl {

// One error of code "missing_commit" for every commit id of the snapshot's
// own branch that lost its commit file (see `morvlog::missing_commit_ids`):
// the branch still opens without that commit's rows, so the loss is
// reported instead of failing the open.
std::vector<integrity_issue> missing_commit_issues(const morvlog::snapshot& snapshot);

// Appends to `report` the issues it does not hold yet and logs a warning for
// each one appended.
void add_missing_commit_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot);

} // namespace morvenic::impl
