#pragma once

// Commit ids that were claimed but never written. A claimant can fail after
// its claim (a check against the settled predecessor, a write error) or die;
// its id then stays a hole below every later commit of the branch, and each
// later committer would wait for it in vain. The hole is filled, create-only,
// with an abandoned marker: an ordinary empty commit file (kind `c`, client
// id 0, plain name) whose header carries the message "Abandoned commit".
// Readers parse it as an empty commit. A claimant that is slow but alive and
// finds a marker under its id claims a new id and writes again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

inline constexpr std::string_view abandoned_commit_message = "Abandoned commit";
// The header member, and its value, that tells a marker of a commit that a
// check refused (a uniqueness check against its predecessors), or whose own
// writes failed after its claim while its claimant lived on to say so, from
// one of a claimant that died: the refused commit was never a version, and
// no history lists it.
inline constexpr std::string_view abandoned_reason_key = "abandoned";
inline constexpr std::string_view refused_reason = "refused";

// A claimant whose file is stored this soon after the start of its claim
// cannot meet a marker: markers are written only after a successor, whose
// claim came later, waited `predecessor_wait_ms` in vain. Half of that wait
// leaves room for clocks of different machines running at different rates.
inline constexpr std::chrono::milliseconds marker_free_write_time{1000};

// Whether a file of this kind settles every id up to its own: a compacted
// range, or kind `u`.
bool settles_below(char kind) noexcept;

// The path of the abandoned marker of `id`.
std::string abandoned_marker_path(std::string_view branch_id, std::uint32_t id);

// The ids above the settled bound of `files` and below `base` that have no
// listed file (the same reading as `predecessors_present`), ascending.
std::vector<std::uint32_t> missing_predecessors(std::span<const commit_file> files, std::uint32_t base);

// Lists the ids below `base` afresh and writes, create-only, an abandoned
// marker for every id still missing. An id that gained a file meanwhile is
// left alone. Never fails: a marker that cannot be written leaves the hole,
// logged as a warning. Does nothing without a writer.
async::promise<void> mark_abandoned_predecessors(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                                 std::uint32_t base);

// Writes, create-only, the abandoned marker of one claimed id whose commit
// will never be written; `refused`: the commit was refused or failed and its
// caller told so (the marker says so, and the case is logged at debug level
// only). Never fails; an
// existing file is left alone.
async::promise<void> mark_abandoned(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                    std::uint32_t id, bool refused = false);

// Writes a commit file for an id claimed for it: `writing` is set once the
// file's own write has started (before it, a failure leaves the id unused).
using claimed_writer =
    std::function<async::promise<commit_file>(std::uint32_t id, std::shared_ptr<std::atomic<bool>> writing)>;

// Claims an id with `claim` and writes the commit with `write_claimed` until
// the written file holds an id that no abandoned marker took: a create-only
// write that finds the marker under its own name, or a late file that finds
// a marker listed beside it (the late file is removed), starts over with a
// new claim. A commit that fails before its write marks its id as abandoned
// at once; one whose write fails marks it as refused once a listing shows no
// file under the id. Yields the written file, or the failure of the claim or
// write. `refused`, when given, is set by the writer when a check refused
// the commit before its write: the marker of its id then carries the reason.
async::promise<commit_file> write_unabandoned(std::function<async::promise<std::uint32_t>()> claim,
                                              claimed_writer write_claimed,
                                              std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                              std::shared_ptr<std::atomic<bool>> refused = nullptr);

// Test hook: with MORVENIC_TEST_EXIT_AFTER_CLAIM set to N (N >= 1), the
// process ends at once, without any clean-up, right after its N-th commit-id
// claim, as a writer that dies after its claim would. Unset: does nothing.
void exit_after_claim_if_asked();

} // namespace morvlog::impl
