// The writes of a writable column: the flush of appended values into
// datafiles, the write-back of updates into update datafiles, and their
// completions.
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "morvenic/column/block_writer.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"

namespace morvenic {

// Turns a column's in-memory values into datafiles without waiting for storage, then records the
// finished files under the container's lock. A write has two halves. Its start notes the work in
// flush_ends or updates_in_flight_ and puts a promise into pending_writes_; its completion, which
// comes back through post_completion, registers the files and lets the in-memory values go. Until
// then the values stay in memory. An error caught while starting a write becomes an already failed
// promise in the same list, so the commit meets it like a failed write.
void column::fail_next_commit(std::exception_ptr error)
{
    pending_writes_.push_back(async::make_error_promise<void>(std::move(error)));
}

// Exceptions end here and are kept for the commit instead of reaching the caller. A throw from
// flush also skips write_updates, which leaves the updates in updates_ for a later call.
void column::flush_pending(bool final)
{
    try {
        flush(final);
        write_updates(final);
    } catch (...) {
        fail_next_commit(std::current_exception());
    }
}

void column::flush(bool final)
{
    const auto owner = container();
    owner->expect_state_lock();
    if (owner->row_ids().current_segment() == impl::row_id_index::no_segment) {
        return;
    }
    // write_flush takes its row counts from open_block_, so that state is brought up to date
    // first.
    refresh_open_block(*owner);
    write_flush(final, *owner);
}

// A call that is not final may write nothing, or leave a tail of rows for a later call. A final
// one throws rather than leave rows whose values are missing.
void column::write_flush(bool final, impl::data_container_base& owner)
{
    auto& state = open_block_;
    const auto rows = state.row_end;
    const auto done = state.flushed_rows;
    // Rows before first_value_row have no values and are covered by a separate file. With
    // flushed_rows 0, first_value_row 10 and row_end 25, start is 10, fresh is 15 and empty_rows
    // is 10. The comparisons below keep the unsigned subtractions from wrapping.
    const auto start = std::max(done, state.first_value_row);
    const std::uint32_t fresh = rows > start ? rows - start : 0;
    const std::uint32_t empty_rows = done < state.first_value_row ? state.first_value_row - done : 0;
    if (fresh == 0 && !final) {
        return;
    }
    const auto held = state.pending_values.size();
    if (held < fresh) {
        // Rows without their values: committing the block would lose them.
        if (final) {
            throw std::logic_error(fmt::format("Column '{}' holds {} values for the {} new rows of block {}", name(),
                                               held, fresh, state.block_id));
        }
        return;
    }
    // Values of flushes still in flight sit at the front of pending_values, so the new ones are
    // its tail: with 100 held and 40 fresh, they begin at index 60.
    const auto first_new = held - fresh;
    const auto column_type = type();
    std::vector<async::promise<morvenic_core::datafile>> files;
    std::uint64_t written = 0;
    std::optional<morvenic_core::datafile_format> format;
    if (fresh > 0) {
        const auto per_piece = impl::rows_per_piece(column_type, state.pending_values, first_new, fresh);
        const auto cuts = impl::cut_into_pieces(fresh, per_piece, !final);
        // The cuts are boundaries, not pieces: 0, 50, 100 means two pieces of 50 rows, and a
        // single boundary means there is nothing to write.
        if (cuts.size() > 1) {
            format = impl::datafile_format_of(column_type);
            // A container only its filler reaches (a query's result) has its
            // rows encoded by that filler.
            const auto writer =
                morvenic_core::make_datafile_writer(*format, owner.dataset_writer(), storage_prefix_,
                                                    owner.is_unshared() ? morvenic_core::encoding_place::asking_thread
                                                                        : morvenic_core::encoding_place::pool);
            for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
                const auto p = static_cast<std::uint64_t>(cuts[j]);
                const auto q = static_cast<std::uint64_t>(cuts[j + 1]);
                for (auto& run : impl::write_piece_runs(writer, *format, column_type,
                                                        state.pending_values.gather(first_new + p, first_new + q),
                                                        q - p, owner.statistics_on_first_read())) {
                    files.push_back(std::move(run.second));
                }
                written += q - p;
            }
        }
    }
    // Empty rows alone do not start a flush before the final one; they go out with the first piece
    // of values.
    if (!final && written == 0) {
        return;
    }
    if (empty_rows > 0) {
        if (!format) {
            format = impl::datafile_format_of(column_type);
        }
        // The files are registered in list order from row `done` on, so the file for the empty
        // rows has to come first.
        files.insert(files.begin(), async::make_fulfilled_promise(impl::empty_rows_datafile(*format, empty_rows)));
    } else if (files.empty()) {
        return;
    }
    // This moves on when the write starts, not when it ends, so that the next flush does not write
    // the same rows again.
    state.flushed_rows = start + static_cast<std::uint32_t>(written);
    // The serial tells apart two flushes that end at the same row, so a late completion cannot be
    // taken for another flush's.
    const auto serial = next_flush_serial_++;
    state.flush_ends.push_back({state.flushed_rows, serial});
    // The completion holds this reference, which keeps the column alive until the writes are
    // recorded.
    auto self = std::dynamic_pointer_cast<column>(weak_from_this().lock());
    if (!self) {
        return;
    }
    // The completion is posted to the container's lock: the writes may be
    // done already, and then this continuation runs here, under the lock.
    auto complete = [self, block = state.block_id, first = done, end = state.flushed_rows,
                     serial](std::vector<morvenic_core::datafile> written_files) mutable {
        return self->post_completion(
            [self, block, first, end, serial, written_files = std::move(written_files)]() mutable {
                self->on_flush_written(block, first, end, serial, std::move(written_files));
            });
    };
    // Small pieces are encoded and stored by the time their writes return:
    // their completion is posted here, without joining settled promises.
    if (std::all_of(files.begin(), files.end(), [](const auto& file) { return file.holds_value(); })) {
        std::vector<morvenic_core::datafile> written_files;
        written_files.reserve(files.size());
        for (auto& file : files) {
            written_files.push_back(file.get());
        }
        pending_writes_.push_back(complete(std::move(written_files)));
        return;
    }
    pending_writes_.push_back(async::when_all(std::move(files), owner.steps_target())
                                  .then(std::move(complete), async::continuation_target::any_thread()));
}

async::promise<void> column::post_completion(absl::AnyInvocable<void()> completion)
{
    const auto owner = lock_container();
    // With the container gone there is nothing to record into: the completion is dropped and the
    // write counts as done.
    if (!owner) {
        return async::make_fulfilled_void();
    }
    return owner->post_locked(std::move(completion));
}

void column::on_flush_written(std::uint32_t block, std::uint32_t first_row, std::uint32_t end_row, std::uint64_t serial,
                              std::vector<morvenic_core::datafile> files)
{
    expect_owner_lock();
    impl::block_write_state* state = nullptr;
    // The block may have been retired since the flush began, so both places are searched. The
    // no_segment test keeps a state without a block from matching.
    if (open_block_.block_id == block && block != impl::row_id_index::no_segment) {
        state = &open_block_;
    } else {
        for (auto& retired : retired_blocks_) {
            if (retired.block_id == block) {
                state = &retired;
                break;
            }
        }
    }
    if (state == nullptr) {
        return;
    }
    auto& ends = state->flush_ends;
    const auto found = std::find_if(
        ends.begin(), ends.end(), [&](const impl::flush_end& e) { return e.end_row == end_row && e.serial == serial; });
    if (found == ends.end()) {
        // A flush given up on (its commit failed): its files stay unused.
        return;
    }
    note_values_changed();
    if (const auto owner = lock_container()) {
        for (const auto& file : files) {
            owner->keep_deferred_statistics(file);
        }
    }
    impl::register_datafiles(datafile_index(), block, first_row, files);
    // Has to be worked out before the erase, which invalidates `found`.
    const bool oldest = found == ends.begin();
    ends.erase(found);
    if (!oldest) {
        return;
    }
    // Values can only be dropped from the front, so a flush that finishes early leaves its values
    // to an older one. With flushes ending at 100 and 200, if the second finishes first it
    // releases nothing; the first then finds `ends` empty and releases up to 200. Were a third,
    // ending at 300, still in flight, the first would release only up to 100.
    const auto release_to = ends.empty() ? state->flushed_rows : end_row;
    const auto first_pending = state->first_pending_row();
    if (first_pending < release_to) {
        const auto drop = std::min<std::size_t>(release_to - first_pending, state->pending_values.size());
        state->pending_values.erase_front(drop);
    }
    prune_pending_writes();
}

// Gives no answer while updates or unfinished writes remain, or when the rows have no uniform
// size. Otherwise it is the size of the open block's held values: 10 rows of 8 bytes give 80.
std::optional<std::uint64_t> column::commit_write_bytes() const
{
    expect_owner_lock();
    if (has_pending_updates() ||
        std::any_of(pending_writes_.begin(), pending_writes_.end(), [](const auto& w) { return !w.is_ready(); })) {
        return std::nullopt;
    }
    const auto& values = open_block_.pending_values;
    if (values.empty()) {
        return 0;
    }
    const auto row = values.uniform_row_bytes(0, values.size());
    if (!row) {
        return std::nullopt;
    }
    return *row * values.size();
}

void column::prune_pending_writes()
{
    // Only writes that succeeded go: a failure stays for the commit to see.
    std::erase_if(pending_writes_, [](const async::promise<void>& write) { return write.holds_value(); });
}

void column::write_updates(bool final)
{
    const auto owner = container();
    owner->expect_state_lock();
    refresh_open_block(*owner);
    if (updates_.size == 0) {
        return;
    }
    std::vector<nd::array> values;
    std::vector<std::uint64_t> ids;
    values.reserve(updates_.size);
    ids.reserve(updates_.size);
    // `ids` and `values` stay parallel, so a position in the written blocks also finds the row id.
    impl::for_each_entry(updates_, [&](std::uint64_t id, const nd::array& value) {
        ids.push_back(id);
        values.push_back(value);
    });
    auto blocks = impl::write_datafile_blocks(type(), owner->dataset_writer(), values, storage_prefix_, !final);
    if (blocks.empty()) {
        return;
    }
    auto self = shared_column();
    auto batch = std::make_shared<impl::update_batch>();
    std::vector<async::promise<void>> written;
    std::uint64_t next = 0;
    const auto open = owner->row_ids().current_segment();
    // The blocks cover the updates in order from the first. With 10 updates and two blocks of 4,
    // the second takes ids[4] to ids[7], `next` ends at 8, and two updates stay in updates_.
    for (auto& [count, file] : blocks) {
        auto record = std::make_shared<impl::rewrite_record>();
        record->batch = batch;
        for (std::uint64_t i = 0; i < count; ++i, ++next) {
            record->row_ids.insert(ids[next]);
            if (open != impl::row_id_index::no_segment && impl::row_id_index::segment_of(ids[next]) == open) {
                open_block_rewritten_ = true;
            }
        }
        rewrites_.push_back(record);
        written.push_back(std::move(file).then(
            [self, record](morvenic_core::datafile done) mutable {
                return self->post_completion([self, record, done = std::move(done)]() mutable {
                    self->on_rewrite_written(record, std::move(done));
                });
            },
            async::continuation_target::any_thread()));
    }
    // Relies on extract_first taking entries in the order for_each_entry gave them; otherwise
    // updates that were not written would leave updates_.
    batch->values = impl::extract_first(updates_, next);
    updates_in_flight_.push_back(batch);
    pending_writes_.push_back(
        async::when_all(std::move(written), owner->steps_target())
            .then([self, batch]() { return self->post_completion([self, batch] { self->on_rewrites_done(batch); }); },
                  async::continuation_target::any_thread()));
}

// Points each rewritten row at its place in the new datafile and keeps the places it replaced in
// the record. An abandoned record changes nothing.
void column::on_rewrite_written(const std::shared_ptr<impl::rewrite_record>& record, morvenic_core::datafile file)
{
    expect_owner_lock();
    if (record->abandoned) {
        return;
    }
    note_values_changed();
    auto& rewritten = datafile_index().rewritten;
    impl::rewritten_rows previous;
    // Counts on across runs, as it is the position in the datafile: runs (5, 2) and (9, 1) put ids
    // 5, 6 and 9 at rows 0, 1 and 2. This holds only while runs() lists the ids in the order their
    // values were written.
    std::uint32_t row = 0;
    for (const auto& [first, count] : record->row_ids.runs()) {
        for (std::uint64_t k = 0; k < count; ++k, ++row) {
            const auto id = first + k;
            if (const auto* before = rewritten.find(id)) {
                previous.set(id, *before);
            }
            rewritten.set(id, {file, row});
        }
    }
    // Read before the next line moves `file` away.
    datafile_index().rewritten_bytes += file->bytes;
    record->datafile = std::move(file);
    record->previous = std::move(previous);
}

void column::on_rewrites_done(const std::shared_ptr<impl::update_batch>& batch)
{
    expect_owner_lock();
    // Rewrite records share this batch and may outlive the write, so the values are cleared here
    // rather than left to the last owner.
    batch->values = {};
    updates_in_flight_.erase(std::remove(updates_in_flight_.begin(), updates_in_flight_.end(), batch),
                             updates_in_flight_.end());
}

} // namespace morvenic
