#include "morvlog/snapshot/refresh_floor.hpp"

#include <algorithm>

#include "morvlog/compaction/compaction_fold.hpp"
#include "morvlog/compaction/small_commit_compaction.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"

namespace morvlog::impl {

refresh_floor refresh_floor_of(const raw_snapshot& installed)
{
    refresh_floor floor;
    const auto& commits = installed.commits;
    if (commits.empty() || !commits.back()->file) {
        return floor;
    }
    floor.from = commits.back()->file->commit_id();
    // Protected commits are counted with the rest: a run the folds would cut
    // shorter starts no earlier, so the floor only lies lower.
    std::uint64_t small = 0;
    std::uint64_t bytes = 0;
    bool sizes_known = true;
    for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
        const auto& file = (*it)->file;
        if (!file) {
            break;
        }
        const char kind = file->kind();
        const auto id = file->commit_id();
        if (kind == 'm') {
            floor.from = std::min(floor.from, id);
            ++small;
            sizes_known = sizes_known && file->size.has_value();
            bytes += file->size.value_or(0);
            continue;
        }
        const int level = compaction_level(kind);
        if (level >= 0 && file->client_id() != 0) {
            // The range file before the run: a level merge names its file
            // after it when it is the newest and its level is full.
            floor.from = std::min(floor.from, id);
            if (it == commits.rbegin() && level < last_compaction_level &&
                select_level_run(installed, level).size() > folded_run_files) {
                floor.foldable_when_idle = true;
            }
        }
        break;
    }
    if (small > 0 && (!sizes_known || run_calls_for_fold(small, bytes))) {
        floor.foldable_when_idle = true;
    }
    // A stale marker's fold is dead, but the sweep of the next compaction
    // removes it: the listing takes in what stands there then.
    for (const auto& m : installed.stale_markers) {
        floor.from = std::min(floor.from, m.commit_id());
    }
    for (const auto& m : installed.compactions_in_flight) {
        if (m->file) {
            floor.from = std::min(floor.from, m->file->commit_id());
            floor.foldable_when_idle = true;
        }
    }
    return floor;
}

} // namespace morvlog::impl
