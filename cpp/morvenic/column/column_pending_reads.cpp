// Reads of a writable column: rows still in memory (appended values and new
// values of updated rows) come from there, stored rows from the column's
// datafiles.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_block_reads.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic {

namespace {

// The decoded form of values held in memory; the read keeps the container
// (its conversion context) alive until the decoding is done.
async::promise<nd::array> decoded_in_memory(const std::shared_ptr<impl::data_container_base>& owner,
                                            const morvenic_core::type& column_type, nd::array values, bool rows)
{
    // The decoder gets the container as a bare pointer, which does not by itself keep the
    // container alive. `rows` tells whether `values` is an array of rows or the value of a single
    // row.
    auto decoding = rows ? impl::decode_rows(column_type, std::move(values), owner.get())
                         : impl::decode_value(column_type, std::move(values), owner.get());
    // A finished decoding no longer needs the container, so it is returned as it is. Otherwise the
    // continuation below holds `owner` in its capture until the decoded value arrives.
    if (decoding.is_ready()) {
        return decoding;
    }
    return std::move(decoding).then([owner](nd::array decoded) { return decoded; },
                                    async::continuation_target::any_thread());
}

// Turns values held in memory into what `kind` asks for. Bytes and stored reads are answered at
// once from the held form, without decoding; value and shape reads go through `decoded_in_memory`
// first.
async::promise<nd::array> in_memory(const std::shared_ptr<impl::data_container_base>& owner,
                                    const morvenic_core::type& column_type, nd::array values, bool rows,
                                    impl::read_kind kind)
{
    if (kind == impl::read_kind::bytes) {
        return async::make_fulfilled_promise(impl::in_memory_stored_bytes(column_type, std::move(values), rows));
    }
    if (kind == impl::read_kind::stored) {
        return async::make_fulfilled_promise(std::move(values));
    }
    auto decoded = decoded_in_memory(owner, column_type, std::move(values), rows);
    // Only sequence types have a separate shape step: for other types a shape read gives the
    // decoded value itself.
    if (kind != impl::read_kind::shape || !column_type.is_sequence()) {
        return decoded;
    }
    // Shapes are taken from the decoded value, so this step waits for it. The type is captured by
    // copy because the continuation may run after the caller's reference is gone.
    return std::move(decoded).then(
        [column_type, rows](nd::array value) { return impl::in_memory_shapes(column_type, std::move(value), rows); },
        async::continuation_target::any_thread());
}

// Local rows of `block` in [begin, end) that hold a pending new value, as
// sorted, merged [first, end) runs.
template <typename Map>
void add_update_runs(const Map& map, std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                     std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs)
{
    const auto lo = impl::row_id_index::make_row_id(block, begin);
    // The end is added to the id of the block's first row, so `hi` is an exclusive bound even when
    // `end` is one past the block's last row.
    const auto hi = impl::row_id_index::make_row_id(block, 0) + end;
    // `upper_bound` finds the first run starting after `lo`, but the run before it may reach into
    // the range, hence the step back. With runs at offsets 0 (4 values) and 10 and `begin` 3, the
    // search lands on 10, and the step back finds the first run, which is clipped to [3, 4).
    auto run = map.runs.upper_bound(lo);
    if (run != map.runs.begin()) {
        --run;
    }
    for (; run != map.runs.end() && run->first < hi; ++run) {
        const auto first = std::max(run->first, lo);
        const auto last = std::min<std::uint64_t>(run->first + run->second.size(), hi);
        // The run stepped back to may end before the range: one of 2 values at offset 0 with
        // `begin` 5 gives first 5 and last 2, and is dropped.
        if (first < last) {
            // The end offset is the start plus the length, not the offset of `last`, which is
            // exclusive and may lie past the block's rows.
            runs.emplace_back(impl::row_id_index::offset_of(first),
                              impl::row_id_index::offset_of(first) + static_cast<std::uint32_t>(last - first));
        }
    }
}

} // namespace

// The list reads ask this for each row to split a listing: rows answered true are looked up in the
// datafiles, the others go through `request_row`.
bool column::serves_stored_value(std::uint64_t row_id)
{
    return row_class(impl::row_id_index::segment_of(row_id), impl::row_id_index::offset_of(row_id)) == row_kind::stored;
}

// All or nothing: one row that is pending or has no value makes the answer false, and an empty
// list gives true. The block's write state is kept between neighbouring ids, so ids grouped by
// block cost one lookup per block; other orders give the same answer with more lookups.
bool column::serves_stored_values(std::span<const std::uint64_t> row_ids)
{
    expect_owner_lock();
    const bool pending_updates = updates_.size != 0 || !updates_in_flight_.empty();
    const impl::block_write_state* state = nullptr;
    // Empty at first, so that the first row looks its block up whatever the block's number.
    std::optional<std::uint32_t> state_block;
    for (const auto row_id : row_ids) {
        if (pending_updates && find_pending_update(row_id) != nullptr) {
            return false;
        }
        const auto block = impl::row_id_index::segment_of(row_id);
        if (state_block != block) {
            state = find_block_state(block);
            state_block = block;
        }
        // As `row_class`: a row of a block with write state is stored when
        // it has a value and that value is no longer pending.
        const auto local = impl::row_id_index::offset_of(row_id);
        // With first value row 2, first pending row 5 and row end 8, rows 2 to 4 pass, 5 to 7 are
        // pending, and 0, 1 and those from 8 on have no value. A block without write state has
        // only stored rows here.
        if (state != nullptr &&
            (local < state->first_value_row || local >= state->row_end || local >= state->first_pending_row())) {
            return false;
        }
    }
    return true;
}

bool column::serves_only_stored_values(const impl::data_container_base& owner)
{
    expect_owner_lock();
    // Without an open block every block's write state is a retired one's:
    // with none of them and no pending update, `row_class` finds every row
    // stored.
    return updates_.size == 0 && updates_in_flight_.empty() && retired_blocks_.empty() &&
           owner.row_ids().current_segment() == impl::row_id_index::no_segment;
}

async::promise<nd::array> column::request_row(const std::shared_ptr<impl::data_container_base>& owner,
                                              std::uint64_t row_id, impl::read_kind kind)
{
    // The row is classed first and its value looked up after, without a null check. That holds
    // only while the state cannot change between the two steps, hence the lock.
    owner->expect_state_lock();
    const auto block = impl::row_id_index::segment_of(row_id);
    const auto local = impl::row_id_index::offset_of(row_id);
    switch (row_class(block, local)) {
    case row_kind::no_value: return async::make_fulfilled_promise(impl::empty_array_of_type(type()));
    case row_kind::pending_update: return in_memory(owner, type(), *find_pending_update(row_id), false, kind);
    case row_kind::pending_value: {
        const auto* state = find_block_state(block);
        // Pending values are indexed from the first pending row: with that at 5, row 7 is element
        // 2.
        return in_memory(owner, type(), state->pending_values[local - state->first_pending_row()], false, kind);
    }
    default: return column_view::request_row(owner, row_id, kind);
    }
}

async::promise<nd::array> column::request_row_item(const std::shared_ptr<impl::data_container_base>& owner,
                                                   std::uint64_t row_id, std::int64_t item)
{
    owner->expect_state_lock();
    const auto block = impl::row_id_index::segment_of(row_id);
    const auto local = impl::row_id_index::offset_of(row_id);
    nd::array held;
    switch (row_class(block, local)) {
    case row_kind::no_value: return async::make_fulfilled_promise(impl::empty_array_of_type(type()));
    case row_kind::pending_update: held = *find_pending_update(row_id); break;
    case row_kind::pending_value: {
        const auto* state = find_block_state(block);
        held = state->pending_values[local - state->first_pending_row()];
        break;
    }
    default: return column_view::request_row_item(owner, row_id, item);
    }
    return decoded_in_memory(owner, type(), std::move(held), false)
        .then(
            [item](nd::array value) {
                // The item is resolved against the length of the decoded value, which is known
                // only once the decoding is done.
                const auto n = static_cast<std::int64_t>(value.size());
                return value[static_cast<std::uint64_t>(nd::normalize_index(item, n))];
            },
            async::continuation_target::any_thread());
}

// Splits [begin, end) into runs of rows of one class, requests each run and stacks the results.
// For rows 0 to 10 with first value row 0, first pending row 6, row end 10 and updates on [2, 4),
// the runs are [0, 2) stored, [2, 4) updated, [4, 6) stored and [6, 10) pending.
async::promise<nd::array> column::request_piece(const std::shared_ptr<impl::data_container_base>& owner,
                                                std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                impl::read_kind kind,
                                                const std::shared_ptr<nd::array_allocator>& allocator)
{
    owner->expect_state_lock();
    const auto* state = find_block_state(block);
    // The class of a row leaving updates aside; the loop below lets an updated run take
    // precedence. Rows without a value are ruled out first, since a row past the end would also
    // pass the pending test.
    const auto base_class = [state](std::uint32_t row) {
        if (state == nullptr) {
            return row_kind::stored;
        }
        if (row < state->first_value_row || row >= state->row_end) {
            return row_kind::no_value;
        }
        return row >= state->first_pending_row() ? row_kind::pending_value : row_kind::stored;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> updated;
    add_update_runs(updates_, block, begin, end, updated);
    for (const auto& batch : updates_in_flight_) {
        add_update_runs(batch->values, block, begin, end, updated);
    }
    // The runs of each map are in order, but those of different maps may interleave or overlap, so
    // they are sorted together before merging.
    std::sort(updated.begin(), updated.end());
    // The updated rows as disjoint runs: a row is updated when any run holds it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
    for (const auto& run : updated) {
        // Touching runs are joined too: [2, 4) and [4, 6) become [2, 6). The maximum keeps a
        // longer run whole when a later one lies inside it, as [3, 5) in [2, 8).
        if (!covered.empty() && run.first <= covered.back().second) {
            covered.back().second = std::max(covered.back().second, run.second);
        } else {
            covered.push_back(run);
        }
    }
    // Rows are classed a stretch at a time: the class can change only where
    // an updated run starts or ends or where the block's stored, pending and
    // valueless rows meet. Neighbouring rows of one class are one run.
    const auto stretch_end = [&](std::uint32_t row) {
        std::uint32_t stop = end;
        if (state != nullptr) {
            for (const auto edge : {state->first_value_row, state->first_pending_row(), state->row_end}) {
                // Only edges beyond `row` count, so the stop is always past `row` and the loop
                // moves forward.
                if (edge > row) {
                    stop = std::min(stop, edge);
                }
            }
        }
        return stop;
    };
    std::vector<async::promise<nd::array>> runs;
    auto next_update = covered.begin();
    std::uint32_t run_start = begin;
    row_kind run_kind = row_kind::stored;
    std::uint32_t row = begin;
    while (row < end) {
        // Covered runs are disjoint and ascending and `row` only grows, so one pass over them is
        // enough.
        while (next_update != covered.end() && next_update->second <= row) {
            ++next_update;
        }
        row_kind kind_of_rows;
        std::uint32_t stop;
        if (next_update != covered.end() && next_update->first <= row) {
            kind_of_rows = row_kind::pending_update;
            stop = std::min(end, next_update->second);
        } else {
            kind_of_rows = base_class(row);
            stop = stretch_end(row);
            // An update further on cuts the stretch short, since its rows are of another class.
            if (next_update != covered.end()) {
                stop = std::min(stop, next_update->first);
            }
        }
        // The first stretch only sets the class: there is no earlier run to request yet.
        if (row == begin) {
            run_kind = kind_of_rows;
        } else if (kind_of_rows != run_kind) {
            runs.push_back(request_run(owner, block, run_start, row, run_kind, kind, allocator));
            run_start = row;
            run_kind = kind_of_rows;
        }
        row = stop;
    }
    // The last run is not ended by a change of class, so it is requested here. Runs are added in
    // row order, which the stacking relies on.
    runs.push_back(request_run(owner, block, run_start, end, run_kind, kind, allocator));
    return impl::join_and_stack(std::move(runs));
}

async::promise<nd::array> column::request_run(const std::shared_ptr<impl::data_container_base>& owner,
                                              std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                              row_kind kind_of_rows, impl::read_kind kind,
                                              const std::shared_ptr<nd::array_allocator>& allocator)
{
    switch (kind_of_rows) {
    case row_kind::no_value: return async::make_fulfilled_promise(impl::repeated_empty(type(), end - begin));
    case row_kind::pending_update: {
        std::vector<nd::array> values;
        values.reserve(end - begin);
        for (auto row = begin; row < end; ++row) {
            // Looked up row by row, because one merged run may draw its values from `updates_` and
            // from several batches in flight.
            values.push_back(*find_pending_update(impl::row_id_index::make_row_id(block, row)));
        }
        auto rows = impl::list_to_array(std::move(values));
        if (kind == impl::read_kind::value && !convert_on_read() && !type().is_nullable() &&
            nd::is_numeric(rows.dtype())) {
            // New values of one shape are made one array, so that the rows
            // read around them stay one array too rather than a list of rows.
            rows = nd::try_eval(rows).first;
        }
        return in_memory(owner, type(), std::move(rows), true, kind);
    }
    case row_kind::pending_value: {
        const auto* state = find_block_state(block);
        const auto first = state->first_pending_row();
        // Block rows are rebased to the first pending row: with that at 5, rows [6, 10) are
        // elements [1, 5).
        auto values = state->pending_values.copy_rows(begin - first, end - first);
        return in_memory(owner, type(), impl::list_to_array(std::move(values)), true, kind);
    }
    default: return read_stored_block(owner, block, begin, end, kind, allocator);
    }
}

} // namespace morvenic
