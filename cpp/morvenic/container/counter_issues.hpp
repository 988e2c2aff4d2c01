#pragma once

#include <vector>

#include "morvenic/container/integrity_report.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

// One error of code "commit_above_counter" for every commit file of the
// snapshot's listing whose id the branch's counter had not reached: the
// counter is damaged, or a copy into this location stopped part-way. The
// commits are read all the same; the report names each file.
std::vector<integrity_issue> above_counter_issues(const morvlog::snapshot& snapshot);

// Appends to `report` the issues of `snapshot` it does not hold yet and logs a
// warning for each one that `previous` (what the rebuild before found) does
// not hold either, so a refresh does not warn again of the same file.
void add_above_counter_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot,
                              const std::vector<integrity_issue>& previous);

} // namespace morvenic::impl
