#pragma once

#include "morvenic_core/statistics.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// The statistics of one piece of column data whose samples have the element
// type `element_type`: row and null counts (float NaN values count as nulls),
// bytes, minimum, maximum and sum of numeric values, a 128-register
// HyperLogLog sketch and up to 10 most common values. Null data gives the
// empty record. Never throws: an error while reading the data ends the
// computation and the fields filled so far are returned.
column_statistics compute_column_statistics(const nd::array& data, const nd::type& element_type) noexcept;

// The statistics of a nullable column's stored rows, each its
// {"is_null", "value"} pair: those of the values the column holds, a null
// row counted as a None row, as compute_column_statistics gives them.
column_statistics compute_nullable_column_statistics(const nd::array& pairs, const nd::type& element_type) noexcept;

} // namespace morvenic_core
