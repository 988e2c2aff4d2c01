#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// An array of that dtype and shape whose every element is the dtype's zero
// value, with no element storage: ndim of the shape, flags 0x00, shared
// holder. Codes above int128 throw nd::unknown_dtype ("Dtype is unknown.").
array make_empty_array(nd::dtype d, const icm::shape& shape);

namespace impl {

// Row `row` of a structured value stored as one column per field, as
// dictionaries. n == 1: one dictionary scalar mapping every field to element
// `row` of its column. Otherwise a dynamic array of n dictionary scalars, the
// i-th mapping every field to element i of element `row` of its column.
// Errors of the columns' operator[] pass through.
array rows_from_columns(std::uint64_t n, const std::map<std::string, nd::array>& columns, std::uint64_t row);

} // namespace impl
} // namespace nd
