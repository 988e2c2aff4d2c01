#pragma once

#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"

namespace nd {

// Rows of a selected by the mapping along its first dimension. A single
// index gives that row (an index at or past the end gives the last row; an
// array without rows throws nd::index_out_of_bounds "Cannot subscript an
// empty array. Tried to subscript with index: {}"; a negative index throws
// nd::index_out_of_bounds); a trivial mapping and a slice of step 1 give a
// range of rows; anything else a strided view. Nothing is copied.
array subscript(const array& a, const icm::index_mapping_t<long>& mapping);

namespace impl {

// The general selection: the holder's stride when it has one, else a
// strided view.
array select_strided(const array& a, const icm::index_mapping_t<long>& mapping);

} // namespace impl
} // namespace nd
