#pragma once

#include <cstdint>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/array.hpp"

namespace vek_api {

// One stored polygon row as its list of polygons: element i is polygon i, an
// array of shape {points, coordinates} of `dtype` that views the stored
// bytes. The row is a u16 polygon count P, P u16 point counts, then the
// points' coordinates, polygon after polygon; the coordinates per point are
// the last extent of the row's shape. A row with no bytes is the empty list
// of shape {0, 0, 2}. Counts that reach past the row's bytes fail with
// vek::dataset_corrupted.
nd::array decode_polygons(const base::read_buffer& row, const std::vector<std::uint32_t>& shape, std::uint8_t dtype);

} // namespace vek_api
