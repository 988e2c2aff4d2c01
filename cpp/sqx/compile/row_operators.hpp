#pragma once

// Operators applied to the values of a range, rows paired by position: the
// evaluation behind the arithmetic, comparison and IS NULL functors.

#include "nd/values/array.hpp"

namespace sqx::impl {

// An elementwise kernel of two arrays (nd::add, nd::equal, ...).
using binary_kernel = nd::array (*)(nd::array, nd::array);

// kernel(left[i], right[i]) for every row i of `left`, lazily: nothing but
// row 0 is computed before the result is read. When both operands are dense
// arrays of one shape, or `right` is one value for every row (a constant),
// the kernel runs over the whole arrays at once; otherwise each row is
// combined when it is read, its shape its own. Row 0 is combined at once:
// an integer division by zero there (nd::division_by_zero) is raised here,
// one in a later row when that row is read. `left` without rows gives an
// empty array of dtype unknown.
nd::array combine_rows(nd::array left, nd::array right, binary_kernel kernel, bool right_is_constant);

// IS NULL of every row of `values`: true for a row that is a missing value
// or has the shape [0]; one bool per row.
nd::array null_rows(const nd::array& values);

} // namespace sqx::impl

namespace sqx::impl {

// IS NULL of every row of JSON values: true for a missing row and for a JSON
// null, an empty object, array or string; false for other values and for
// rows that have no JSON form. A ragged row throws sqx::parser_error "Can't
// convert array to json.".
nd::array json_null_rows(const nd::array& values);

} // namespace sqx::impl
