/*
 * Converts the maintenance records of a branch's log to and from JSON. Each to_json sets one key,
 * the type name, to an object of one-letter fields; the matching from_json takes that inner object
 * and rebuilds the operation. The readers hand a long and a short field name to read::pair, while
 * the writers emit the short one alone, so a change of key has to be made on both sides. A decoded
 * remap can then translate row ids through map_row_id.
 */
#include "morvlog/operations/maintenance_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"

namespace morvenic::impl {

namespace read = field_reading;

namespace {

icm::json block_id_array(const std::vector<std::uint32_t>& ids)
{
    auto out = icm::json::array();
    for (const auto id : ids) {
        out.push_back(icm::json(id));
    }
    return out;
}

// Shared by the two heavy compaction records, which keep this list under the same key; order and
// duplicates stay as read.
std::vector<std::uint32_t> read_block_ids(const icm::const_simd_json& fields)
{
    std::vector<std::uint32_t> ids;
    for (const auto& id : read::array_elements(read::pair(fields, "supersededBlockIds", "s"))) {
        ids.push_back(read::unsigned32(id));
    }
    return ids;
}

} // namespace

std::unique_ptr<morvlog::operation> gc_armed_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<gc_armed_op>();
    op->minCompactionLevel = read::signed32(read::pair(fields, "minCompactionLevel", "l"));
    op->graceSeconds = read::signed_integer(read::pair(fields, "graceSeconds", "g"));
    return op;
}

void gc_armed_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"l", icm::json(static_cast<std::int64_t>(minCompactionLevel))},
                                               {"g", icm::json(static_cast<std::int64_t>(graceSeconds))}}));
}

std::string gc_armed_op::describe() const
{
    return fmt::format("Armed commit-file GC (min level {}, grace {}s)", minCompactionLevel, graceSeconds);
}

std::unique_ptr<morvlog::operation> fold_wal_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<fold_wal_op>();
    // Marks are [writer, sequence] pairs. A writer that occurs twice keeps its last one:
    // [[4,10],[4,12]] leaves 4 -> 12.
    for (const auto& mark : read::array_elements(read::pair(fields, "watermarks", "w"))) {
        const auto writer = read::unsigned32(read::element(mark, 0));
        op->watermarks.insert_or_assign(writer, read::unsigned_integer(read::element(mark, 1)));
    }
    for (const auto& e : read::array_elements(read::pair(fields, "entries", "e"))) {
        // An entry is a bare array whose values are told apart by position alone, so this order
        // and the one in to_json must stay the same, or existing records would decode into the
        // wrong members.
        fold_wal_entry entry;
        entry.writer_id = read::unsigned32(read::element(e, 0));
        entry.sequence = read::unsigned_integer(read::element(e, 1));
        entry.block_id = read::unsigned32(read::element(e, 2));
        entry.offset = read::unsigned32(read::element(e, 3));
        entry.count = read::unsigned_integer(read::element(e, 4));
        op->entries.push_back(entry);
    }
    return op;
}

void fold_wal_op::to_json(icm::json& out) const
{
    auto marks = icm::json::array();
    // The map iterates by ascending writer id, so equal watermarks give the same array whatever
    // order they were inserted in.
    for (const auto& [writer, sequence] : watermarks) {
        marks.push_back(icm::json::array({icm::json(writer), icm::json(sequence)}));
    }
    auto runs = icm::json::array();
    for (const auto& e : entries) {
        runs.push_back(icm::json::array({icm::json(e.writer_id), icm::json(e.sequence), icm::json(e.block_id),
                                         icm::json(e.offset), icm::json(e.count)}));
    }
    out.set(type_name_text,
            icm::json::object({{"v", icm::json(format_version)}, {"w", std::move(marks)}, {"e", std::move(runs)}}));
}

std::string fold_wal_op::describe() const
{
    return fmt::format("Folded WAL ({} entries, {} writers)", entries.size(), watermarks.size());
}

std::unique_ptr<morvlog::operation> heavy_marker_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<heavy_marker_op>();
    op->supersededBlockIds = read_block_ids(fields);
    return op;
}

void heavy_marker_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"s", block_id_array(supersededBlockIds)}}));
}

std::string heavy_marker_op::describe() const
{
    return fmt::format("Heavy compaction marker (superseded {} blocks)", supersededBlockIds.size());
}

std::unique_ptr<morvlog::operation> heavy_remap_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<heavy_remap_op>();
    // Ranges keep the order of the record and are not sorted here, so the binary search in
    // map_row_id relies on the record having been written in order of `from`.
    for (const auto& m : read::array_elements(read::pair(fields, "mapping", "m"))) {
        heavy_remap_entry entry;
        entry.from = read::unsigned_integer(read::element(m, 0));
        entry.count = read::unsigned32(read::element(m, 1));
        entry.to = read::unsigned_integer(read::element(m, 2));
        op->mapping.push_back(entry);
    }
    op->supersededBlockIds = read_block_ids(fields);
    return op;
}

void heavy_remap_op::to_json(icm::json& out) const
{
    auto ranges = icm::json::array();
    for (const auto& m : mapping) {
        ranges.push_back(icm::json::array({icm::json(m.from), icm::json(m.count), icm::json(m.to)}));
    }
    out.set(type_name_text, icm::json::object({{"m", std::move(ranges)}, {"s", block_id_array(supersededBlockIds)}}));
}

std::string heavy_remap_op::describe() const
{
    return fmt::format("Heavy compaction remap ({} entries, superseded {} blocks)", mapping.size(),
                       supersededBlockIds.size());
}

std::pair<std::uint64_t, bool> heavy_remap_op::map_row_id(std::uint64_t row_id) const
{
    // Finds the first range that starts beyond row_id; the one before it is then the only range
    // that can hold the id. With ranges (from 10, count 5, to 100) and (from 20, count 3, to 200),
    // id 12 stops at the second and is checked against the first.
    const auto after = std::upper_bound(mapping.begin(), mapping.end(), row_id,
                                        [](std::uint64_t id, const heavy_remap_entry& e) { return id < e.from; });
    // Taken when the id lies below the first range, and also when the mapping is empty, so
    // stepping back one entry below is valid.
    if (after == mapping.begin()) {
        return {0, false};
    }
    const auto& entry = *(after - 1);
    // entry.from is at most row_id here, so the unsigned subtraction cannot wrap, and comparing
    // the distance avoids computing from + count, which could overflow. In the example above id 12
    // gives 2 < 5 and maps to 102, while id 15 gives 5 and falls in the gap.
    if (row_id - entry.from < entry.count) {
        return {row_id - entry.from + entry.to, true};
    }
    return {0, false};
}

} // namespace morvenic::impl
