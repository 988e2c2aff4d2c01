/*
 * Reads one stored graph out of a byte span and refuses bytes that contradict themselves. The work
 * runs front to back: the fixed header, the record geometry, the block of level-0 records, then
 * the variable-length upper lists, and each step relies on sizes the step before has proved.
 * Neighbour ids are checked in a second pass, because a link is valid only if its target reaches
 * the level of the list, and that is known once the level of each element has been read. The
 * result holds pointers and spans into the given bytes, so the buffer must outlive it.
 */
#include "vdb_v3/hnsw_layout.hpp"

#include <cstring>
#include <string>

#include "base/bounded_read.hpp"
#include "distance/exceptions.hpp"
#include "vdb_v3/hnsw_graph_base.hpp"

namespace vdb_v3::impl {

namespace {

[[noreturn]] void corrupted(const std::string& what)
{
    throw hnsw_error("Stored HNSW graph is corrupted: " + what);
}

template <typename T>
T read_at(std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    // The bounds check comes before the copy, and memcpy is used because an offset need not be
    // aligned for T: upper lists may start at any multiple of 4.
    format::require_bytes(bytes, static_cast<std::int64_t>(offset), sizeof(T));
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Every id of a list is an element, and an element that a list at `level`
// names has that level itself (otherwise its list at `level` does not exist).
void check_list(const std::uint8_t* list, std::uint64_t cap, int level, const stored_graph& graph,
                const std::vector<int>& levels)
{
    const std::uint16_t count = list_count(list);
    // The count is checked before any id is read: the list has room for `cap` ids only, and a
    // larger count would lead the loop into the label or the next list.
    if (count > cap) {
        corrupted("a list holds " + std::to_string(count) + " links, more than " + std::to_string(cap));
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint32_t id;
        std::memcpy(&id, list + 4 + 4 * static_cast<std::uint64_t>(i), sizeof id);
        if (id >= graph.element_count) {
            corrupted("neighbour id " + std::to_string(id) + " is not an element");
        }
        // At level 0 this test passes for each element, since no level is below 0; it matters for
        // the upper lists. `id` was bounded just above, so the lookup stays inside `levels`.
        if (levels[id] < level) {
            corrupted("neighbour " + std::to_string(id) + " has no level " + std::to_string(level));
        }
    }
}

} // namespace

stored_graph parse_stored_graph(std::span<const std::uint8_t> bytes)
{
    format::require_bytes(bytes, 0, stored_header_size);
    if (read_at<std::uint64_t>(bytes, 0) != 0) {
        corrupted("the first header field is not 0");
    }
    stored_graph graph;
    graph.capacity = read_at<std::uint64_t>(bytes, 8);
    graph.element_count = read_at<std::uint64_t>(bytes, 16);
    graph.record_size = read_at<std::uint64_t>(bytes, 24);
    graph.label_position = read_at<std::uint64_t>(bytes, 32);
    graph.top_level = read_at<std::int32_t>(bytes, 40);
    graph.entry_point = read_at<std::int32_t>(bytes, 44);
    graph.links_per_level = read_at<std::uint64_t>(bytes, 48);
    graph.links_level0 = read_at<std::uint64_t>(bytes, 56);
    graph.M = read_at<std::uint64_t>(bytes, 64);
    graph.level_factor = read_at<double>(bytes, 72);
    graph.ef_construction = read_at<std::uint64_t>(bytes, 80);

    // Link counts are 16-bit, ids 32-bit.
    if (graph.links_per_level == 0 || graph.links_per_level > UINT16_MAX || graph.links_level0 == 0 ||
        graph.links_level0 > UINT16_MAX) {
        corrupted("link list sizes " + std::to_string(graph.links_per_level) + " and " +
                  std::to_string(graph.links_level0) + " are out of range");
    }
    // The stored sizes are recomputed from the link counts instead of being believed. With 32
    // links at level 0 a record has 4 × 32 + 12 = 140 bytes and its label starts at 132.
    const auto geometry = hnsw_geometry::of_links(graph.links_per_level, graph.links_level0);
    if (graph.record_size != geometry.record_size || graph.label_position != geometry.label_position) {
        corrupted("record size " + std::to_string(graph.record_size) + " and label position " +
                  std::to_string(graph.label_position) + " do not fit " + std::to_string(graph.links_level0) +
                  " links");
    }
    if (graph.element_count > graph.capacity || graph.element_count > UINT32_MAX) {
        corrupted(std::to_string(graph.element_count) + " elements exceed the capacity " +
                  std::to_string(graph.capacity));
    }
    // This cannot wrap below zero, because the full header was required at the start.
    const std::uint64_t available = bytes.size() - stored_header_size;
    // Dividing avoids a product that could overflow. The divisor is not 0, since record_size has
    // already matched the geometry, which is at least 16 bytes.
    if (graph.element_count > available / graph.record_size) {
        format::require_bytes(bytes, stored_header_size, graph.element_count * graph.record_size);
    }
    graph.level0 = bytes.data() + stored_header_size;

    if (graph.element_count == 0) {
        // Both fields must be -1 in an empty graph; one of them alone being set is enough to
        // refuse it.
        if (graph.entry_point != -1 || graph.top_level != -1) {
            corrupted("an empty graph has an entry point");
        }
    } else if (graph.entry_point < 0 || static_cast<std::uint64_t>(graph.entry_point) >= graph.element_count ||
               graph.top_level < 0) {
        corrupted("entry point " + std::to_string(graph.entry_point) + " at level " + std::to_string(graph.top_level) +
                  " is not an element");
    }

    const std::uint64_t list_size = graph.upper_list_size();
    // The arrays are sized only now, when element_count is known to fit the records present in the
    // buffer, so a false count in the header cannot ask for a huge allocation.
    std::vector<int> levels(graph.element_count, 0);
    graph.upper.resize(graph.element_count);
    std::uint64_t offset = stored_header_size + graph.element_count * graph.record_size;
    for (std::uint64_t id = 0; id < graph.element_count; ++id) {
        const auto length = read_at<std::uint32_t>(bytes, offset);
        offset += 4;
        if (length % list_size != 0) {
            corrupted("upper lists of element " + std::to_string(id) + " have " + std::to_string(length) + " bytes");
        }
        // The level follows from the byte length. With 16 links per level a list has 68 bytes, so
        // 136 bytes mean level 2, 0 bytes mean level 0, and 100 bytes were refused above.
        const std::uint64_t level = length / list_size;
        if (level > static_cast<std::uint64_t>(graph.top_level)) {
            corrupted("element " + std::to_string(id) + " lies above the top level");
        }
        format::require_bytes(bytes, static_cast<std::int64_t>(offset), length);
        graph.upper[id] = bytes.subspan(offset, length);
        levels[id] = static_cast<int>(level);
        offset += length;
    }
    // No element lies above top_level by now, but the entry point must reach it exactly, as a
    // descent starting there reads its list at that level.
    if (graph.element_count != 0 && levels[static_cast<std::uint64_t>(graph.entry_point)] != graph.top_level) {
        corrupted("the entry point is not at the top level");
    }

    // A list may name an element stored later, so this pass can start only after `levels` is
    // filled.
    for (std::uint64_t id = 0; id < graph.element_count; ++id) {
        check_list(graph.level0 + id * graph.record_size, graph.links_level0, 0, graph, levels);
        for (int level = 1; level <= levels[id]; ++level) {
            // Upper lists start at level 1, hence level - 1: the list of level 2 lies one
            // list_size into the element's span.
            check_list(graph.upper[id].data() + (level - 1) * list_size, graph.links_per_level, level, graph, levels);
        }
    }
    return graph;
}

} // namespace vdb_v3::impl
