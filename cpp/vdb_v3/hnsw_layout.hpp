#pragma once

// The stored byte layout of one graph (little-endian, packed, nothing before
// it):
//   u64 0, u64 capacity, u64 element_count, u64 record_size,
//   u64 label_position, i32 top_level, i32 entry_point, u64 links_per_level,
//   u64 links_level0, u64 M, f64 level_factor, u64 ef_construction,
//   element_count level-0 records,
//   per element: u32 n, then n bytes of upper lists (n = level × list size).
// Stored bytes come from outside the process: parsing checks every length
// and every neighbour id before a graph may use them.

#include <cstdint>
#include <span>
#include <vector>

namespace vdb_v3::impl {

inline constexpr std::uint64_t stored_header_size = 88;

struct stored_graph {
    std::uint64_t capacity = 0;
    std::uint64_t element_count = 0;
    std::uint64_t record_size = 0;
    std::uint64_t label_position = 0;
    std::int32_t top_level = -1;
    std::int32_t entry_point = -1;
    std::uint64_t links_per_level = 0;
    std::uint64_t links_level0 = 0;
    std::uint64_t M = 0;
    double level_factor = 0;
    std::uint64_t ef_construction = 0;
    const std::uint8_t* level0 = nullptr;
    // Per element: its upper lists and their byte length (0 for level 0).
    std::vector<std::span<const std::uint8_t>> upper;

    std::uint64_t upper_list_size() const noexcept { return 4 * links_per_level + 4; }
};

// Parses and validates stored graph bytes; the result points into `bytes`.
// A buffer too short for what it announces throws format::truncated_buffer;
// inconsistent content throws vdb_v3::hnsw_error.
stored_graph parse_stored_graph(std::span<const std::uint8_t> bytes);

} // namespace vdb_v3::impl
