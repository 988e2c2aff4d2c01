// What a dropped column leaves behind: the datafiles it wrote since the last
// commit are removed from storage again.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/frozen_container.hpp"

namespace morvenic {

namespace {

// A datafile path that names a stored object of its own below the dataset
// root. The empty-rows datafile has an empty path, and a path that names
// the root itself must never reach a removal.
bool names_an_object(const std::string& path)
{
    return path.find_first_not_of("/.") != std::string::npos;
}

void collect_paths(const impl::column_datafiles& index, std::set<std::string>& out)
{
    for (const auto& [block, files] : index.blocks) {
        for (const auto& [first, file] : files.datafiles) {
            out.insert(file->path);
        }
    }
    impl::for_each_entry(index.rewritten,
                         [&](std::uint64_t, const impl::row_location& at) { out.insert(at.file->path); });
}

} // namespace

async::promise<void> column::release_dropped_data()
{
    const auto owner = container();
    owner->expect_state_lock();
    // Only the block the container still has open holds rows of no commit;
    // a block a running commit took stays, as does everything committed.
    const auto open = owner->row_ids().current_segment();
    auto records = std::exchange(rewrites_, {});
    // The flushes and write-backs still running register their datafiles
    // when they end, so that the clean-up finds them too; the values that
    // were not written yet are dropped now.
    open_block_.pending_values = {};
    retired_blocks_.clear();
    updates_ = {};
    updates_in_flight_.clear();
    commits_in_flight_.clear();
    auto writes = std::exchange(pending_writes_, {});
    auto writer = owner->dataset_writer();
    auto self = shared_column();
    return async::when_all(std::move(writes))
        .then(
            [self, open, records = std::move(records)]() mutable {
                const auto held = self->lock_container();
                if (!held) {
                    return async::make_fulfilled_promise(std::vector<std::string>());
                }
                return held->post_locked(
                    [self, open, records = std::move(records)]() { return self->undo_dropped_writes(open, records); });
            },
            async::continuation_target::any_thread())
        .then(
            [writer](std::vector<std::string> paths) {
                // A query result taken before the drop still reads them.
                const auto held = impl::files_of_live_snapshots();
                const std::set<std::string> in_use(held.begin(), held.end());
                std::erase_if(paths, [&](const std::string& path) { return in_use.contains(path); });
                std::vector<async::promise<void>> removals;
                removals.reserve(paths.size());
                for (const auto& path : paths) {
                    removals.push_back(
                        writer->remove(path).then([](bool) {}, async::continuation_target::any_thread()));
                }
                return async::when_all(std::move(removals));
            },
            async::continuation_target::any_thread());
}

std::vector<std::string> column::undo_dropped_writes(std::uint32_t block, const impl::rewrite_list& records)
{
    expect_owner_lock();
    note_values_changed();
    auto& index = datafile_index();
    std::vector<std::string> removed;
    if (block != impl::row_id_index::no_segment) {
        if (const auto found = index.blocks.find(block); found != index.blocks.end()) {
            for (const auto& [first, file] : found->second.datafiles) {
                index.total_bytes -= file->bytes;
                index.total_weight -= impl::datafile_weight(file);
                removed.push_back(file->path);
            }
            index.files -= found->second.datafiles.size();
            index.blocks.erase(found);
        }
    }
    // Newest first: each record hands back the locations from before it, so
    // every row ends where it was before the oldest undone record.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const auto& r = **record;
        if (!r.datafile) {
            continue;
        }
        for (const auto& [first, count] : r.row_ids.runs()) {
            impl::erase_keys(index.rewritten, first, first + count);
        }
        impl::for_each_entry(r.previous,
                             [&](std::uint64_t id, const impl::row_location& at) { index.rewritten.set(id, at); });
        index.rewritten_bytes -= r.datafile->bytes;
        removed.push_back(r.datafile->path);
    }
    // An object that a datafile still in the index shares (one object can
    // hold several datafiles as byte ranges) stays.
    std::set<std::string> kept;
    collect_paths(index, kept);
    std::erase_if(removed, [&](const std::string& path) { return !names_an_object(path) || kept.contains(path); });
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    return removed;
}

} // namespace morvenic
