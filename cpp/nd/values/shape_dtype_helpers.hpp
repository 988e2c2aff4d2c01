#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "icm/shape.hpp"

namespace nd {

// A mutable copy of a shape's extents: four fit inline, more take one heap
// block of exactly the extent count.
using extents_copy = boost::container::small_vector<std::int64_t, 4>;

// The extents of the whole shape, in order; empty for a 0-d shape and for the
// dynamic marker.
extents_copy dims_vector(const icm::shape& s);

// The extents after the first: the shape of one row.
icm::shape row_shape(const icm::shape& s);

// Whether two shapes have the same extents after the first (in number and in
// value); the dynamic marker counts as having no extents.
bool same_row_shape(const icm::shape& a, const icm::shape& b) noexcept;

} // namespace nd
