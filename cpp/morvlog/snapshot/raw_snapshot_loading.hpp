#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The branch's raw snapshot at `version` (a commit name or version id;
// empty: the newest state), its base and merge sources resolved and its
// visible commits collected; installed on the branch when newer than the
// installed one. Answered from the installed raw snapshot when that reaches
// the version or the branch's next base shows nothing new.
// `version_not_found_exception` for a version that names no commit;
// `log_notexists_exception` when there is no log.
async::promise<std::shared_ptr<raw_snapshot>> load_raw_snapshot(std::shared_ptr<commit_files_manager> manager,
                                                                std::shared_ptr<branch> owner,
                                                                std::optional<std::string> version,
                                                                bool refuse_in_flight = false);

// The same before base and merge sources are resolved.
async::promise<std::shared_ptr<raw_snapshot>>
load_raw_snapshot_unresolved(std::shared_ptr<commit_files_manager> manager, std::shared_ptr<branch> owner,
                             std::optional<std::string> version, bool refuse_in_flight);

// The resolved raw snapshot of the commits before the commit named `name`.
async::promise<std::shared_ptr<raw_snapshot>> load_raw_snapshot_through(std::shared_ptr<commit_files_manager> manager,
                                                                        std::shared_ptr<branch> owner, std::string name,
                                                                        bool refuse_in_flight);

// The lowest id from 1 on that no file of `cached` stands for, reading
// each file as `missing_commit_ids` does (a range file stands for its ids,
// a heavy compaction marker for every id up to its own): past the last id
// when none is missing. Every load through the installed state asks this:
// the snapshot's kept marks answer it without a walk.
std::uint64_t lowest_unlisted_id(const raw_snapshot& cached);

// The branch's installed raw snapshot when its last commit is the one named
// `stem`, it holds a file for every id before that one and no compaction
// marker, and it resolves from the branch's own commits alone; null
// otherwise. Such a state is the one a load of the newest state answers
// while no other writer has committed since; reads no storage.
std::shared_ptr<raw_snapshot> installed_raw_snapshot_ending_in(const branch& owner, std::string_view stem);

// Whether the branch has neither a base nor merge sources: its snapshots
// resolve from their own commits alone.
bool resolves_alone(const branch& owner);

// Loads base and merge sources, collects the visible commits and installs.
async::promise<std::shared_ptr<raw_snapshot>> resolve_raw_snapshot(std::shared_ptr<commit_files_manager> manager,
                                                                   std::shared_ptr<raw_snapshot> raw,
                                                                   bool refuse_in_flight);

// Lists the branch (up to a commit name when the version is one) and
// assembles the listing, reusing the commits of `reused` when given, else
// of the installed raw snapshot.
async::promise<std::shared_ptr<raw_snapshot>>
load_listed_raw_snapshot(std::shared_ptr<commit_files_manager> manager, std::shared_ptr<branch> owner,
                         std::optional<std::string> version, std::shared_ptr<const raw_snapshot> reused = nullptr);

// Extends `cached` with the files of ids [expected, next base), taking the
// files of its last id (expected - 1) from the new listing as well, or falls
// back to a full listing.
async::promise<std::shared_ptr<raw_snapshot>>
refresh_raw_snapshot(std::optional<std::uint32_t> next_base, std::shared_ptr<commit_files_manager> manager,
                     std::shared_ptr<branch> owner, std::optional<std::string> version, std::uint32_t expected,
                     std::shared_ptr<raw_snapshot> cached);

} // namespace morvlog::impl
