// What a writable column hands to a commit, and what it keeps or takes back
// when the commit ends.
#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic {

// Requires the container lock. Moves the rewrites, the pending writes and, when `segment` closes a
// block, the open block's state out of the column, so that what is written from here on belongs to
// a later commit. The promise waits for the writes taken, then builds the operations under the
// lock again. The hold stays in `commits_in_flight_` until `settle_after_commit` or
// `restore_after_failed_commit` looks it up by the commit number.
async::promise<column::operation_list> column::take_commit_operations(std::uint64_t commit, std::uint32_t segment,
                                                                      std::uint32_t segment_end)
{
    expect_owner_lock();
    commit_hold hold{commit, segment, std::exchange(rewrites_, {})};
    auto writes = std::exchange(pending_writes_, {});
    if (segment != impl::row_id_index::no_segment) {
        // The block closes: its state waits aside until the commit ends,
        // and rows appended meanwhile start a new block.
        open_block_.block_id = segment;
        retired_blocks_.push_back(std::exchange(open_block_, {}));
    }
    open_block_rewritten_ = false;
    // Copied before the hold is moved away. Both lists point at the same records, so a datafile
    // set on a record while the writes finish is seen through either.
    auto records = hold.records;
    commits_in_flight_.push_back(std::move(hold));
    auto self = shared_column();
    // Posted to the container's lock: with the writes done already this
    // continuation runs here, where the lock is held.
    return async::when_all(std::move(writes), container()->steps_target())
        .then(
            [self, segment, segment_end, records = std::move(records)]() mutable {
                const auto held = self->container();
                return held->post_locked([self, segment, segment_end, records = std::move(records)] {
                    return self->build_commit_operations(segment, segment_end, records);
                });
            },
            async::continuation_target::any_thread());
}

// Yields one block operation for the closed block, if it has datafiles, then one update operation
// per record in list order. It throws instead of handing over a partial commit: with `segment_end`
// 100 and only 80 rows registered, no operation is returned.
column::operation_list column::build_commit_operations(std::uint32_t segment, std::uint32_t segment_end,
                                                       const impl::rewrite_list& records)
{
    operation_list ops;
    if (segment != impl::row_id_index::no_segment) {
        const auto& blocks = datafile_index().blocks;
        const auto found = blocks.find(segment);
        // A block without an index entry counts as 0 rows, which passes the check only when
        // `segment_end` is 0 too; no block operation is made then.
        const std::uint32_t rows = found == blocks.end() ? 0 : found->second.row_count;
        if (rows != segment_end) {
            throw std::logic_error(
                fmt::format("Column '{}' wrote {} of the {} rows of block {}", name(), rows, segment_end, segment));
        }
        if (found != blocks.end() && !found->second.datafiles.empty()) {
            std::vector<morvenic_core::datafile> files;
            files.reserve(found->second.datafiles.size());
            // The map runs by first local row, so the files go out in row order. The first rows
            // themselves are not handed on, so this order is what places the files.
            for (const auto& [first, file] : found->second.datafiles) {
                files.push_back(file);
            }
            ops.push_back(std::make_unique<impl::add_block_op>(std::move(files), id(), segment));
        }
    }
    for (const auto& record : records) {
        if (!record->datafile) {
            throw std::logic_error(fmt::format("An update datafile of column '{}' was not written", name()));
        }
        ops.push_back(std::make_unique<impl::update_data_op>(record->row_ids, record->datafile, id()));
    }
    return ops;
}

void column::settle_after_commit(std::uint64_t commit)
{
    expect_owner_lock();
    note_values_changed();
    const auto hold = std::find_if(commits_in_flight_.begin(), commits_in_flight_.end(),
                                   [&](const commit_hold& h) { return h.commit == commit; });
    if (hold == commits_in_flight_.end()) {
        return;
    }
    // Copied out first, because erasing the hold invalidates the iterator.
    const auto block = hold->block;
    commits_in_flight_.erase(hold);
    if (block != impl::row_id_index::no_segment) {
        retired_blocks_.erase(std::remove_if(retired_blocks_.begin(), retired_blocks_.end(),
                                             [&](const impl::block_write_state& state) {
                                                 // A state that still holds data stays in the list
                                                 // even though its commit has ended.
                                                 return state.block_id == block && !state.holds_data();
                                             }),
                              retired_blocks_.end());
    }
}

// Undoes one record in the index: each of its rows goes back to the location in `previous`, or
// leaves `rewritten` so that lookups fall back to the block's datafile. Records must be undone
// newest first. If A and then B rewrote row 7, undoing A before B would leave the row pointing
// into A's datafile.
void column::give_up_record(impl::rewrite_record& record)
{
    note_values_changed();
    record.abandoned = true;
    if (!record.datafile) {
        return;
    }
    auto& index = datafile_index();
    for (const auto& [first, count] : record.row_ids.runs()) {
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto id = first + k;
            if (const auto* before = record.previous.find(id)) {
                index.rewritten.set(id, *before);
            } else {
                impl::erase_keys(index.rewritten, id, id + 1);
            }
        }
    }
    // Clamped so that the unsigned total stops at 0 instead of wrapping around.
    index.rewritten_bytes -= std::min(index.rewritten_bytes, record.datafile->bytes);
    record.datafile = {};
}

void column::give_back_block(std::uint32_t block)
{
    note_values_changed();
    const auto state = std::find_if(retired_blocks_.begin(), retired_blocks_.end(),
                                    [&](const impl::block_write_state& s) { return s.block_id == block; });
    if (state == retired_blocks_.end()) {
        return;
    }
    auto& index = datafile_index();
    const auto owner = container();
    if (owner->row_ids().current_segment() != block || open_block_.holds_data()) {
        // The container could not give the block back: its rows are gone.
        impl::unregister_datafiles_from(index, block, 0);
        retired_blocks_.erase(state);
        return;
    }
    // Keep what was written without a gap from the block's first row; what
    // comes after it is written again from the values still held.
    const auto found = index.blocks.find(block);
    // With datafiles of 100 rows at 0, 50 at 100 and 50 at 200, `covered` is 150 and the datafile
    // at 200 is unregistered below.
    const auto covered = found == index.blocks.end() ? 0u : impl::covered_rows(found->second);
    impl::unregister_datafiles_from(index, block, covered);
    auto restored = std::move(*state);
    retired_blocks_.erase(state);
    restored.flush_ends.clear();
    restored.flushed_rows = covered;
    // Rows between the end of the covered ones and the first pending value have neither a datafile
    // nor a value. With 150 rows covered, values from row 0 and the first pending row at 180, rows
    // 150 to 180 are logged, and the block is still reopened.
    if (restored.first_pending_row() > std::max(covered, restored.first_value_row)) {
        base::log_error("morvenic", "Column '{}' lost rows {} to {} of block {} after a failed commit", name(),
                        std::max(covered, restored.first_value_row), restored.first_pending_row(), block);
    }
    open_block_ = std::move(restored);
}

// Reverses `take_commit_operations` under the same lock. A commit number without a hold changes
// none of the lists.
void column::restore_after_failed_commit(std::uint64_t commit)
{
    expect_owner_lock();
    note_values_changed();
    const auto hold = std::find_if(commits_in_flight_.begin(), commits_in_flight_.end(),
                                   [&](const commit_hold& h) { return h.commit == commit; });
    if (hold == commits_in_flight_.end()) {
        return;
    }
    auto taken = std::move(*hold);
    commits_in_flight_.erase(hold);
    if (taken.block != impl::row_id_index::no_segment) {
        give_back_block(taken.block);
    }
    // Update datafiles of write-backs that completed are committed next
    // time as they are; the values of the others are written again.
    impl::rewrite_list kept;
    std::vector<std::shared_ptr<impl::update_batch>> unfinished;
    for (const auto& record : taken.records) {
        // A batch that still has values marks its record as unfinished. Several records can share
        // a batch, so it is listed only once.
        if (record->batch && record->batch->values.size != 0) {
            if (std::find(unfinished.begin(), unfinished.end(), record->batch) == unfinished.end()) {
                unfinished.push_back(record->batch);
            }
        } else {
            kept.push_back(record);
        }
    }
    for (auto record = taken.records.rbegin(); record != taken.records.rend(); ++record) {
        if ((*record)->batch && (*record)->batch->values.size != 0) {
            give_up_record(**record);
        }
    }
    // Newest batch first, and only rows `updates_` lacks: a value set since the commit began wins,
    // then the newest batch's. If two batches hold row 7, the later one's value goes in and the
    // earlier one's is skipped.
    for (auto batch = unfinished.rbegin(); batch != unfinished.rend(); ++batch) {
        impl::for_each_entry((*batch)->values, [&](std::uint64_t id, const nd::array& value) {
            if (!updates_.contains(id)) {
                updates_.set(id, value);
            }
        });
        updates_in_flight_.erase(std::remove(updates_in_flight_.begin(), updates_in_flight_.end(), *batch),
                                 updates_in_flight_.end());
    }
    // The kept records are older than those added since the commit took its list, so they go in
    // front to keep the operations in order of age.
    rewrites_.insert(rewrites_.begin(), kept.begin(), kept.end());
}

} // namespace morvenic
