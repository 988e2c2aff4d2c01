// What applying an index block reads of the container: the block's first row
// and row count, the row ids it covers, its payload, and the issues that
// refuse it.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "morvenic/container/row_id_index.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvlog/operations/index_block_operations.hpp"

namespace morvenic::impl {

index_holder::block_range resolve_block_range(const add_indexed_block_op& op, const row_id_index& ids)
{
    if (const auto* range = std::get_if<index_row_range>(&op.range)) {
        return {range->begin, range->size};
    }
    const auto first = row_id_index::make_row_id(std::get<std::uint32_t>(op.range), 0);
    const auto* run = ids.has_segment(row_id_index::segment_of(first)) ? ids.lower_bound(first) : nullptr;
    return {first, run == nullptr ? 0 : run->count};
}

namespace {

// Calls visit(run, first offset, count) for each stretch of consecutive live
// offsets of one run that the positions [first, first + count) (capped at
// the row count) cover, in position order.
template <typename Visit>
void walk_positions(const row_id_index& ids, std::uint64_t first, std::uint64_t count, Visit&& visit)
{
    const auto end = std::min(ids.size(), first + std::min(count, ids.size()));
    const auto& runs = ids.runs();
    // The last run starting at or before the first position; runs without
    // rows share their first position with the next run and are passed over.
    auto run = std::upper_bound(runs.begin(), runs.end(), first,
                                [](std::uint64_t p, const row_id_run& r) { return p < r.first_position; });
    if (run != runs.begin()) {
        --run;
    }
    std::uint64_t position = first;
    for (; run != runs.end() && position < end; ++run) {
        std::uint64_t at = run->first_position;
        for (const auto& [start, length] : run->intervals) {
            if (position >= end) {
                break;
            }
            const std::uint64_t stretch_end = at + length;
            if (stretch_end > position) {
                const std::uint64_t from = start + (position - at);
                const std::uint64_t taken = std::min(stretch_end, end) - position;
                visit(*run, from, taken);
                position += taken;
            }
            at = stretch_end;
        }
    }
}

} // namespace

icm::index_mapping_t<std::uint64_t> row_ids_at_positions(const row_id_index& ids, std::uint64_t first,
                                                         std::uint64_t count)
{
    using mapping = icm::index_mapping_t<std::uint64_t>;
    icm::vector<mapping> slices;
    walk_positions(ids, first, count, [&](const row_id_run& run, std::uint64_t from, std::uint64_t taken) {
        const auto base = row_id_index::make_row_id(run.segment, 0);
        slices.push_back(mapping::slice(base + from, base + from + taken, 1));
    });
    if (slices.empty()) {
        return {};
    }
    if (slices.size() == 1) {
        return slices.front();
    }
    return mapping::merged(std::move(slices));
}

row_id_set row_id_set_at_positions(const row_id_index& ids, std::uint64_t first, std::uint64_t count)
{
    row_id_set out;
    walk_positions(ids, first, count, [&](const row_id_run& run, std::uint64_t from, std::uint64_t taken) {
        const auto base = row_id_index::make_row_id(run.segment, 0);
        out.insert_range(base + from, base + from + taken);
    });
    return out;
}

std::optional<integrity_issue> block_span_refusal(const add_indexed_block_op& op, const row_id_index& ids)
{
    const auto* range = std::get_if<index_row_range>(&op.range);
    if (range == nullptr || range->size == 0) {
        return std::nullopt;
    }
    // A first row that is gone would let the block start at the row after it.
    if (!ids.contains(range->begin)) {
        return stale_index_issue(range->begin);
    }
    const auto position = ids.position_of(range->begin);
    if (range->size > ids.size() - position) {
        return stale_index_issue(range->begin);
    }
    if (range->last) {
        // The run of `size` rows from the first ends at the recorded last
        // row exactly when none of the rows between has gone.
        return ids.row_id_at(position + range->size - 1) == *range->last
                   ? std::nullopt
                   : std::optional<integrity_issue>(stale_index_issue(range->begin));
    }
    // A record without its last row: rows deleted inside the run before the
    // block was recorded leave a gap between the offsets the run walks, and
    // the block may have indexed the rows that were there. It is not used
    // (the next build indexes the rows again).
    std::uint32_t segment = row_id_index::no_segment;
    bool seen_segment = false;
    bool gap = false;
    walk_positions(ids, position, range->size, [&](const row_id_run& run, std::uint64_t, std::uint64_t) {
        if (seen_segment && run.segment == segment) {
            gap = true;
        }
        segment = run.segment;
        seen_segment = true;
    });
    return gap ? std::optional<integrity_issue>(stale_index_issue(range->begin)) : std::nullopt;
}

std::shared_ptr<const void> indexed_block_payload(const add_indexed_block_op& op)
{
    if (const auto* inverted = dynamic_cast<const add_inverted_block_op*>(&op)) {
        return inverted->data;
    }
    if (const auto* matrix = dynamic_cast<const add_matrix_block_op*>(&op)) {
        return matrix->data;
    }
    if (const auto* json = dynamic_cast<const add_json_block_op*>(&op)) {
        return json->jsonIndexData;
    }
    if (const auto* clustered = dynamic_cast<const add_clustered_block_op*>(&op)) {
        return clustered->data;
    }
    return std::shared_ptr<const morvlog::operation>(op.clone());
}

integrity_issue compacted_index_issue(std::uint64_t first_row_id)
{
    return {integrity_issue::warning, "compacted_index_data", "Index data was compacted. Index is not applied",
            fmt::format("row_id: {}", first_row_id)};
}

integrity_issue stale_index_issue(std::uint64_t first_row_id)
{
    return {integrity_issue::warning, "stale_index_data",
            "Index data does not cover the rows it was built for. Index is not applied",
            fmt::format("row_id: {}", first_row_id)};
}

integrity_issue duplicate_index_issue(std::uint64_t first_row_id)
{
    return {integrity_issue::warning, "duplicate_index_data",
            "Index data for the range was already added. Ignoring the new index data",
            fmt::format("row_id: {}", first_row_id)};
}

integrity_issue discontinuous_index_issue(std::uint64_t expected_position, std::uint64_t actual_position)
{
    // Both numbers are row positions, whatever the labels say: the report's
    // readers know the text in this form.
    return {integrity_issue::error, "discontinuous_index_data",
            "Index data blocks are not contiguous. Missing blocks detected",
            fmt::format("expected_row_id: {}, actual_row_id: {}", expected_position, actual_position)};
}

} // namespace morvenic::impl
