/*
 * Decides when the small commits at the end of a branch are folded into a range file, and starts
 * that fold. After a small commit, a tally over the cached raw snapshot can settle the matter
 * without a load; otherwise the raw snapshot is loaded and the run is judged again on it. A fold
 * writes its in-flight marker first and runs under it, and the result then passes through
 * `resolve_range_file`, which may merge it into higher levels. Before a large commit the same fold
 * runs without the size thresholds.
 */
#include "morvlog/compaction/small_commit_compaction.hpp"

#include <string>
#include <utility>

#include "morvlog/compaction/compaction_fold.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvlog::impl {

namespace {

using async::targets::here;
using raw_ptr = std::shared_ptr<raw_snapshot>;

// An unrecorded size adds zero, so the sum can only come out too low. The file is dereferenced
// untested, which relies on the run holding only commits that have one.
std::uint64_t recorded_bytes(const raw_snapshot& raw, commit_run run)
{
    std::uint64_t bytes = 0;
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
        bytes += raw.commits[i]->file->size.value_or(0);
    }
    return bytes;
}

// Writes the marker for the run and folds it under the marker.
async::promise<commit_file> start_run_merge(std::shared_ptr<commit_files_manager> manager,
                                            std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                            raw_ptr raw, commit_run run)
{
    auto request = std::make_shared<compaction_request>();
    // Copied rather than moved, like `raw` below, because both are still read for the marker.
    request->manager = manager;
    request->owner = std::move(owner);
    request->decided = raw;
    request->callback = std::move(callback);
    request->run = run;
    return write_range_marker(*raw, manager->writer)
        .then([request](shared_guard marker) { return compact_under_marker(request, std::move(marker)); }, here());
}

// The second look, on the branch loaded through the new small commit.
async::promise<commit_file> decide_small_compaction(std::shared_ptr<commit_files_manager> manager,
                                                    std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                                    bool force, commit_file written, raw_ptr raw)
{
    const auto run = trailing_small_commit_run(*raw);
    // `force` lifts only the thresholds: a compaction in flight or a run of fewer than two files
    // still stops the fold.
    const bool fold = raw->compactions_in_flight.empty() && run.count >= 2 &&
                      (force || run_calls_for_fold(run.count, recorded_bytes(*raw, run)));
    if (!fold) {
        return async::make_fulfilled_promise(std::move(written));
    }
    return start_run_merge(std::move(manager), std::move(owner), std::move(callback), std::move(raw), run);
}

} // namespace

small_commit_tally trailing_small_commit_tally(const branch& owner)
{
    small_commit_tally tally;
    const auto cached = owner.cached_raw_snapshot();
    if (!cached || !cached->compactions_in_flight.empty()) {
        return tally;
    }
    // Walks back from the newest commit and stops at the first one that cannot join the run,
    // whatever lies below it.
    for (auto it = cached->commits.rbegin(); it != cached->commits.rend(); ++it) {
        const auto& c = **it;
        if (!c.file || c.file->kind() != 'm' || keeps_commit(owner, c)) {
            break;
        }
        // Without this size the byte total means nothing, so the tally goes back with `known`
        // still false.
        if (!c.file->size) {
            return tally;
        }
        ++tally.count;
        tally.bytes += *c.file->size;
    }
    // Also reached with a count of zero: having no small commits at the tail is a known answer.
    tally.known = true;
    return tally;
}

bool run_calls_for_fold(std::uint64_t count, std::uint64_t bytes) noexcept
{
    // 63 files with 262143 bytes together stay as they are; a 64th file or one more byte calls for
    // a fold. A single file does not, however large.
    return count >= 2 && (count > folded_run_files || bytes > folded_run_bytes);
}

async::promise<commit_file> compact_after_small_commit(std::shared_ptr<commit_files_manager> manager,
                                                       std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                                       bool force, commit_file written)
{
    if (!force) {
        auto tally = trailing_small_commit_tally(*owner);
        // The installed state usually ends with the new commit already; when
        // it does not, the new commit joins the count here.
        const auto cached = owner->cached_raw_snapshot();
        const bool counted = cached && !cached->commits.empty() && cached->commits.back()->file &&
                             cached->commits.back()->file->path == written.path;
        if (tally.known && !counted && written.kind() == 'm') {
            ++tally.count;
            if (written.size) {
                tally.bytes += *written.size;
            }
        }
        // Only a known tally may skip the load. With 62 cached files the new commit makes 63 and,
        // if the bytes allow, ends here; with 63 it makes 64 and goes on.
        if (tally.known && !run_calls_for_fold(tally.count, tally.bytes)) {
            return async::make_fulfilled_promise(std::move(written));
        }
    }
    // Copied before `written` moves into the continuation below.
    auto stem = std::string(written.stem());
    return load_raw_snapshot(manager, owner, stem)
        .then(
            [manager, owner, callback, force, written = std::move(written)](raw_ptr raw) mutable {
                return decide_small_compaction(manager, owner, callback, force, std::move(written), std::move(raw));
            },
            here())
        .then([manager, owner, callback](
                  commit_file standing) { return resolve_range_file(manager, std::move(standing), owner, callback); },
              here());
}

async::promise<void> compact_before_large_commit(std::shared_ptr<commit_files_manager> manager,
                                                 std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                                 commit_file claimed)
{
    const auto tally = trailing_small_commit_tally(*owner);
    // An unknown tally goes on to the load, as the run's length is then still open.
    if (tally.known && tally.count < 2) {
        return async::make_fulfilled_void();
    }
    return load_raw_snapshot_through(manager, owner, std::string(claimed.stem()), false)
        .then(
            [manager, owner, callback](raw_ptr raw) -> async::promise<void> {
                const auto run = trailing_small_commit_run(*raw);
                // Measured again on the loaded snapshot, because the tally came from the cached
                // one. Two files are enough here, whatever their size.
                if (run.count < 2 || !raw->compactions_in_flight.empty()) {
                    return async::make_fulfilled_void();
                }
                return start_run_merge(manager, owner, callback, raw, run)
                    .then(
                        [manager, owner, callback](commit_file produced) {
                            return resolve_range_file(manager, std::move(produced), owner, callback);
                        },
                        here())
                    .then([](commit_file) {}, here());
            },
            here());
}

} // namespace morvlog::impl
