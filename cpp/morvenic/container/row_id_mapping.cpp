#include "morvenic/container/row_id_mapping.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "morvenic/container/row_id_index.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace morvenic::impl {

namespace {

// What the mapping reads, built once from the snapshot.
struct mapping_state {
    // The runs as they stand after the snapshot's commits.
    row_id_index target;
    // The same runs before light compactions renumbered them.
    row_id_index source;
    // Owned by the snapshot, which the mapping keeps alive.
    std::vector<const heavy_remap_op*> remaps;
    std::set<std::uint32_t> superseded;
    std::shared_ptr<morvlog::snapshot> snapshot;
};

// The id after every heavy remap, or nothing for a row of a superseded
// segment that no remap moved.
std::optional<std::uint64_t> through_remaps(const mapping_state& state, std::uint64_t row_id)
{
    std::uint64_t mapped = row_id;
    bool matched = false;
    for (const auto* remap : state.remaps) {
        const auto [moved, covered] = remap->map_row_id(mapped);
        if (covered) {
            mapped = moved;
            matched = true;
        }
    }
    if (!matched && state.superseded.contains(row_id_index::segment_of(row_id))) {
        return std::nullopt;
    }
    return mapped;
}

template <typename Visit>
void for_each_operation(const morvlog::snapshot& snapshot, Visit&& visit)
{
    for (const auto& commit : snapshot.commits) {
        if (commit == nullptr) {
            continue;
        }
        for (const auto& op : commit->operations) {
            if (op != nullptr) {
                visit(*op);
            }
        }
    }
}

void add_block(mapping_state& state, const add_block_op& op)
{
    const auto segment = op.blockId;
    if (segment == row_id_index::no_segment || state.superseded.contains(segment) ||
        state.source.has_segment(segment)) {
        return;
    }
    const auto count = static_cast<std::uint32_t>(op.row_count);
    state.source.add_run(segment, count);
    state.target.add_run(segment, count);
}

void delete_row(mapping_state& state, std::uint64_t row_id)
{
    const auto mapped = through_remaps(state, row_id);
    if (!mapped) {
        return;
    }
    const auto u = *mapped;
    const auto segment = row_id_index::segment_of(u);
    if (!state.source.has_segment(segment)) {
        // A row of a segment only a light compaction made: drop it from the
        // compacted layout and the row at its position from the layout
        // before, so that the id it was renumbered from maps to 0 as well.
        if (state.target.contains(u)) {
            const auto position = state.target.position_of(u);
            if (position < state.source.size()) {
                state.source.erase(state.source.row_id_at(position));
            }
            state.target.erase(u);
        }
        return;
    }
    if (!state.source.contains(u)) {
        return;
    }
    if (state.target.has_segment(segment)) {
        state.target.erase(u);
    } else {
        const auto position = state.source.position_of(u);
        if (position < state.target.size()) {
            state.target.erase(state.target.row_id_at(position));
        }
    }
    state.source.erase(u);
}

// Inserts the closed range [first, last], which may end at the largest id.
void insert_closed(row_id_range_set& out, std::uint64_t first, std::uint64_t last)
{
    out.insert_range(first, last);
    out.insert(last);
}

// Adds to `out` the live ids of the index within [first, last].
void add_live_ids(const row_id_index& index, std::uint64_t first, std::uint64_t last, row_id_range_set& out)
{
    const auto low_segment = row_id_index::segment_of(first);
    const auto high_segment = row_id_index::segment_of(last);
    const auto add_from_run = [&](const row_id_run& run) {
        const std::uint64_t low = run.segment == low_segment ? row_id_index::offset_of(first) : 0;
        const std::uint64_t high =
            run.segment == high_segment ? row_id_index::offset_of(last) : std::uint64_t{0xFFFFFFFFu};
        auto it = run.intervals.upper_bound(static_cast<std::uint32_t>(low));
        if (it != run.intervals.begin()) {
            --it;
        }
        for (; it != run.intervals.end() && it->first <= high; ++it) {
            if (it->second == 0) {
                continue;
            }
            const std::uint64_t begin = std::max<std::uint64_t>(it->first, low);
            const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{it->first} + (it->second - 1), high);
            if (begin <= end) {
                insert_closed(out, row_id_index::make_row_id(run.segment, static_cast<std::uint32_t>(begin)),
                              row_id_index::make_row_id(run.segment, static_cast<std::uint32_t>(end)));
            }
        }
    };
    const auto& registry = index.segment_registry();
    for (auto it = registry.lower_bound(low_segment); it != registry.end() && it->first <= high_segment; ++it) {
        add_from_run(index.runs()[it->second]);
    }
}

// Adds to `out` the ids within [first, last] that some remap moves.
void add_remapped_ids(const mapping_state& state, std::uint64_t first, std::uint64_t last, row_id_range_set& out)
{
    for (const auto* remap : state.remaps) {
        const auto& entries = remap->mapping;
        auto it = std::upper_bound(entries.begin(), entries.end(), first,
                                   [](std::uint64_t row_id, const heavy_remap_entry& e) { return row_id < e.from; });
        if (it != entries.begin()) {
            --it;
        }
        for (; it != entries.end() && it->from <= last; ++it) {
            if (it->count == 0) {
                continue;
            }
            const auto begin = std::max(it->from, first);
            const auto end = std::min(it->from + (it->count - 1), last);
            if (begin <= end) {
                insert_closed(out, begin, end);
            }
        }
    }
}

void delete_rows(mapping_state& state, const delete_rows_op& op)
{
    const auto& ranges = op.rowIds.runs();
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
        if (range->second == 0) {
            continue;
        }
        // Only ids that a remap moves or that either layout holds can change
        // anything; walking just those keeps a wide range from costing its
        // whole width, and leaves the outcome as if every id were taken.
        const auto first = range->first;
        const auto last = first + (range->second - 1);
        row_id_range_set candidates;
        add_remapped_ids(state, first, last, candidates);
        add_live_ids(state.source, first, last, candidates);
        add_live_ids(state.target, first, last, candidates);
        const auto& runs = candidates.runs();
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            for (std::uint64_t left = run->second; left > 0; --left) {
                delete_row(state, run->first + (left - 1));
            }
        }
    }
}

void add_compaction(mapping_state& state, const add_compaction_op& op)
{
    state.target.remove_last_run();
    for (const auto& block : op.blocks) {
        state.target.add_run(block.blockId, block.offsets.runs(), static_cast<std::uint32_t>(block.offsets.size()));
    }
}

std::uint64_t map_row_id(const mapping_state& state, std::uint64_t row_id)
{
    const auto mapped = through_remaps(state, row_id);
    if (!mapped) {
        return 0;
    }
    const auto u = *mapped;
    const auto segment = row_id_index::segment_of(u);
    if (segment == row_id_index::no_segment) {
        return u;
    }
    if (!state.source.has_segment(segment)) {
        // Segments the snapshot never appended pass unchanged; of one that
        // only a light compaction made, a row a later commit deleted has no
        // place.
        if (state.target.has_segment(segment) && !state.target.contains(u)) {
            return 0;
        }
        return u;
    }
    // A row the snapshot's commits deleted has no place, even while its
    // segment is still in the target layout.
    if (!state.source.contains(u)) {
        return 0;
    }
    if (state.target.has_segment(segment)) {
        return u;
    }
    const auto position = state.source.position_of(u);
    if (position >= state.target.size()) {
        return 0;
    }
    return state.target.row_id_at(position);
}

} // namespace

row_id_mapping build_row_id_mapping(const std::shared_ptr<morvlog::snapshot>& snapshot)
{
    auto state = std::make_shared<mapping_state>();
    state->snapshot = snapshot;
    if (snapshot != nullptr) {
        for_each_operation(*snapshot, [&](const morvlog::operation& op) {
            if (const auto* marker = dynamic_cast<const heavy_marker_op*>(&op)) {
                state->superseded.insert(marker->supersededBlockIds.begin(), marker->supersededBlockIds.end());
            }
        });
        for_each_operation(*snapshot, [&](const morvlog::operation& op) {
            if (const auto* remap = dynamic_cast<const heavy_remap_op*>(&op)) {
                state->superseded.insert(remap->supersededBlockIds.begin(), remap->supersededBlockIds.end());
                state->remaps.push_back(remap);
            }
        });
        for_each_operation(*snapshot, [&](const morvlog::operation& op) {
            if (const auto* block = dynamic_cast<const add_block_op*>(&op)) {
                add_block(*state, *block);
            } else if (const auto* deletion = dynamic_cast<const delete_rows_op*>(&op)) {
                delete_rows(*state, *deletion);
            } else if (const auto* compaction = dynamic_cast<const add_compaction_op*>(&op)) {
                add_compaction(*state, *compaction);
            }
        });
    }
    std::shared_ptr<const mapping_state> frozen = std::move(state);
    return [frozen](std::uint64_t row_id) { return map_row_id(*frozen, row_id); };
}

} // namespace morvenic::impl
