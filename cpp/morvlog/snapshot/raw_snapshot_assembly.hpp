#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The text of the virtual first commit's message for a branch made from
// `parent_name` at `base_version`.
std::string branch_created_message(const branch& owner);

// Whether `f` is a compaction marker: a range kind with hex field 0.
bool is_compaction_marker(const commit_file& f);

// A listed commit under a new version id. Its operations stay with the
// original (they are owned there), so the copy parses its file again.
std::shared_ptr<commit> renamed_copy(commit& c, std::string version_id);

// An unparsed commit for a listed file; `std::bad_optional_access` when the
// file carries no last-modified time.
std::shared_ptr<commit> make_unparsed_commit(commit_file file);

// The branch's raw snapshot from its listed files (in path order), cut at
// `version` (a commit name or version id) when one is given. Commits of the
// branch's installed raw snapshot are reused while the listing agrees with
// it, so their parsed contents survive; `reused`, when given, stands for the
// installed raw snapshot there. `version_not_found_exception` for a
// version that names no commit.
std::shared_ptr<raw_snapshot> build_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                 const std::optional<std::string>& version,
                                                 std::vector<commit_file> files,
                                                 std::shared_ptr<const raw_snapshot> reused = nullptr);
// The stem of the listed commit that the version id `version` named while
// the commit files a collection has removed since were listed: the chain is
// made again with a zero-hex small commit for every id of a range file that
// has no plain file of its own. None when no such chain gives the id, or
// when the id named a removed commit that no listed range file ends at.
// `stems`: the listed stems in listing order, without compaction markers.
std::optional<std::string> former_version_stem(const branch& owner, const std::vector<std::string>& stems,
                                               const std::string& version);
// The same; a listing of the meta branch without its first commit (nor a
// range file that starts at it) means there is no log:
// `log_notexists_exception` with `location`.
std::shared_ptr<raw_snapshot> build_listed_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                        const std::string& location,
                                                        const std::optional<std::string>& version,
                                                        std::vector<commit_file> files,
                                                        std::shared_ptr<const raw_snapshot> reused = nullptr);

// The version chain as an assembly stands after `commits` (the virtual
// first commit, then files in path order with their version ids): at the
// last file's id, over the version before that id's files and their hex
// fields.
version_chain version_chain_after(const branch& owner, const commit_list& commits);

// Marks the commits that a later range file stands for as covered and
// names them in `raw.covered`; entries before `from` are left as they are
// and end every walk, so only a range file from `from` on covers, and only
// what lies from there on.
void mark_compacted(raw_snapshot& raw, std::size_t from = 0);
// The listed files whose contents make up a branch's state: compaction
// markers, files of kind `r` and the files that a later range file stands
// for are left out; the rest keep their order.
std::vector<commit_file> drop_covered_files(std::vector<commit_file> files);
void mark_reverted(raw_snapshot& raw);
// `morvlog::exception` when the branch record is gone.
commit_list collect_visible_commits(const raw_snapshot& raw);
// The whole version chain behind a raw snapshot whose base and merge
// sources are resolved, in the order of its visible commits: the commits a
// range file covers stay in front of the range, so every version keeps its
// place and its id. A source whose chain is not known contributes its
// visible commits.
commit_list collect_chain_commits(const raw_snapshot& raw);

// The commits of `source` up to `version` (with it when `inclusive`), or
// null when the cut cannot be made from `source`: the version is newer than
// it, names none of its commits, or compaction markers precede it while
// `markers_allowed` is clear.
std::shared_ptr<raw_snapshot> cut_raw_snapshot(const raw_snapshot& source, const std::string& version, bool inclusive,
                                               bool markers_allowed);

// How long a compaction marker may stand before its compaction counts as
// dead. A live fold lasts seconds; the bound is the locks' time to live, so
// that only a writer lost mid-fold leaves a marker this old.
inline constexpr std::int64_t stale_marker_seconds = 1800;

// Whether `file` is a compaction marker whose recorded modification time is
// older than `stale_marker_seconds` at `now_ns`.
bool is_stale_marker(const commit_file& file, std::int64_t now_ns);

// Moves a compaction marker (a range kind with hex field 0) into the raw
// snapshot's markers in flight, or into its stale markers when its recorded
// modification time is older than `stale_marker_seconds` at `now_ns`; false,
// leaving `file` alone, for every other file.
bool take_compaction_marker(commit_file& file, raw_snapshot& raw, std::int64_t now_ns);

// The newest run of files of compaction level `level` (0 to 3), oldest
// first.
std::vector<std::shared_ptr<commit>> select_level_run(const raw_snapshot& raw, int level);

// False only for an unprotected small commit with a file.
bool ends_small_commit_run(const branch& owner, const commit& c);

} // namespace morvlog::impl
