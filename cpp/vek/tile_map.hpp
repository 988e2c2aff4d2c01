#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace vek {

// Tiled rows of a tensor: row → the sample's D extents followed by the D
// extents of one tile. A row is tiled exactly when it is a key.
using tile_map = std::map<std::int32_t, std::vector<std::uint32_t>>;

// Adds the entries of "tiles_index/unsharded" to `map`; the first entry of a
// row wins, also over one already in the map. An empty file or one with no
// entries adds nothing. A file shorter than its header or than its entries
// fails with `vek::dataset_corrupted` and leaves `map` unchanged.
void read_tile_map(tile_map& map, std::span<const std::uint8_t> bytes);

// The number of tiles of a tiled sample along each dimension.
std::vector<std::uint32_t> tiles_per_dimension(const std::vector<std::uint32_t>& sample_and_tile_shape);

} // namespace vek
