#pragma once

// The read-only half of commit-file garbage collection: which commit files
// of one branch's log folder compacted range files have made redundant,
// and which range files may not release anything yet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "morvenic_api/cleanup/gc_report.hpp"
#include "morvlog/commit/commit_file.hpp"

namespace morvenic {
class branch;
struct branch_table;
} // namespace morvenic

namespace morvenic_api {

// The commit base a version string names: its first 10 characters when
// they are decimal digits (`std::invalid_argument` "Invalid commit id" above
// the unsigned 32-bit range); empty for shorter or other strings.
std::optional<std::uint32_t> parse_commit_base(std::string_view version);

// The commit bases pinned on `b`: its fork points, its merge commits, the
// versions of its tags and the base versions of branches made from it.
// `refused` is set when one of them names no commit base.
struct gc_roots {
    std::unordered_set<std::uint32_t> bases;
    bool refused = false;
};
gc_roots gc_pinned_roots(const morvenic::branch& b, const morvenic::branch_table& table);

// Fills `report` from the listing of the branch's commit files (every
// kind), with `now_ns` the system clock in nanoseconds, and logs the
// summary line. `report.roots` is left as it is. Answers the refusals as the
// line shows them: "reason@stem", joined by ",".
std::string analyze_commit_files(std::vector<morvlog::commit_file> listed,
                                 const std::unordered_set<std::uint32_t>& roots, const gc_options& options,
                                 std::int64_t now_ns, gc_report& report);

} // namespace morvenic_api
