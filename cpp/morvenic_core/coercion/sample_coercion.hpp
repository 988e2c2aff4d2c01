#pragma once

#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

// Checking of values written to a column against the column's element type,
// and their conversion to its dtype. A sample is the value of one row; a
// batch holds several rows along an added first dimension, as one regular
// array or as a dynamic-shape list of differently shaped rows.
namespace morvenic_core {

// Refuses a sample whose number of dimensions or dtype the column cannot
// store: nd::invalid_operation ("Null array", "None value for scalar type"),
// nd::invalid_type_dimensions, nd::cannot_cast_dtype, or for struct values
// nd::exception about the keys. A type of dynamic shape, or of 255
// dimensions (rank unknown), accepts anything.
void check_sample(const nd::type& element_type, const nd::array& value);

// The same for a batch: one more dimension, every element of an object
// batch checked as a sample.
void check_batch(const nd::type& element_type, const nd::array& batch);

// Refuses a checked sample whose extents differ from the type's fixed ones
// (an extent of -1 takes any length): nd::invalid_type_dimensions "Data must
// have shape {} provided {}". None and empty samples, the written forms of a
// missing row, are taken as they are; so is every sample of a type without a
// fixed extent.
void check_fixed_extents(const nd::type& element_type, const nd::array& value);

// The same for every row of a checked batch.
void check_fixed_batch_extents(const nd::type& element_type, const nd::array& batch);

// A checked sample in the type's dtype: None becomes a typed none value, an
// empty array an empty array of that dtype, a struct value is coerced field
// by field, anything else is cast. A value that an integer dtype cannot hold
// is refused first (integer_range_checked).
nd::array coerce_sample(const nd::type& element_type, const nd::array& value);

// A checked batch in the type's dtype: a regular batch is cast as a whole; a
// dynamic batch, and every batch of a struct type, row by row into a dynamic
// array. Values out of an integer dtype's range are refused as for samples.
nd::array coerce_batch(const nd::type& element_type, const nd::array& batch);

// A checked struct sample as a dictionary scalar whose values are coerced to
// their fields' types (keys in byte order); unchanged for a type without a
// struct schema. A key missing from the schema throws std::out_of_range.
nd::array coerce_struct_sample(const nd::type& element_type, const nd::array& value);

// A written value cast to `target` after integer_range_checked. The rows of a
// dynamic value whose elements do not all share its dtype (a Python list that
// mixes ints and floats reports its first element's dtype) are cast one by
// one, so that no element is read as another dtype's bytes; a row that cannot
// be cast throws nd::cannot_cast_dtype.
nd::array cast_written(nd::array value, nd::dtype target);

} // namespace morvenic_core
