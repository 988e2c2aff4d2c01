#pragma once

#include <cstdint>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "nd/values/array.hpp"

namespace nd {

// The smallest and largest extent of every dimension of an array.
struct extent_bounds {
    using extents = boost::container::small_vector<std::int64_t, 4>;

    // A fixed-shape array's shape; for a dynamic array the smallest extent
    // seen in each dimension over all its nested sub-arrays.
    extents lower;
    // Present only when some dimension varies: the largest extent seen in
    // each dimension, as many as `lower`.
    std::optional<extents> upper;
};

// The bounds of a's shape. A dimension that only some sub-arrays have takes
// its bounds from those alone. Reads shapes and sub-arrays only, never
// elements.
extent_bounds shape_bounds(const nd::array& a);

} // namespace nd
