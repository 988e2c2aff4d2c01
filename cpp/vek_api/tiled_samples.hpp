#pragma once

#include <cstdint>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"

namespace vek_api {

// Joins the decoded tiles of one tiled row into the row: `layout` is the
// row's extents followed by one tile's extents (2k numbers for k
// dimensions), `tiles` the tiles' bytes in row-major grid order (the last
// dimension fastest), each of the extents its grid position leaves (an edge
// tile is cut short). Copies each tile once, in runs along its last
// dimension, into one buffer of the row's size. A tile count, tile size or
// element size that does not fit the layout fails with
// vek::dataset_corrupted.
nd::array assemble_tiles(const std::vector<std::uint32_t>& layout, const std::vector<base::read_buffer>& tiles,
                         std::uint8_t dtype);

} // namespace vek_api
