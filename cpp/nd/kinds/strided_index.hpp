#pragma once

#include <cstdint>
#include <span>

#include "icm/index_mapping.hpp"
#include "icm/shape.hpp"

namespace nd::impl {

// The shape of a view that applies one mapping to each leading dimension of
// a source of shape s: every mapping but a single index contributes its size,
// then the unmapped extents of s follow. Throws icm::out_of_range "Can't
// subscript more than dimensions. Shape has {} dimensions, but {} were
// requested." when there are more mappings than extents.
icm::shape strided_shape(const icm::shape& s, std::span<const icm::index_mapping_t<long>> mappings);

// The flat source index of flat view element i, for a view applying the
// mappings to the leading dimensions of a source of shape s (a single index
// keeps its dimension with extent 1 here). A mapped position outside
// [0, extent) throws nd::invalid_operation "Subscript index is out of array
// bounds.". 64-bit arithmetic throughout.
std::int64_t mapped_offset(std::uint64_t i, const icm::shape& s, std::span<const icm::index_mapping_t<long>> mappings);

// Throws nd::invalid_operation "Subscript index is out of array bounds."
// unless 0 <= position < extent.
void check_position(std::int64_t position, std::int64_t extent);

} // namespace nd::impl
