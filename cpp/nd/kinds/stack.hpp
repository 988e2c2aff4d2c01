#pragma once

#include <memory>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// Joins two arrays along the first dimension without copying their
// elements: the rows of `a`, then the rows of `b`. Numeric dtypes of one
// family are first widened to a common dtype (lazy casts). The result is the
// fixed-shape stacked kind when both have one dtype, no dynamic shape and one
// row shape, otherwise the dynamic kind, which also lets in an operand that
// counts as null or where either dtype is object.
// Other dtype differences throw nd::invalid_operation "Can't stack arrays
// with different dtypes."; a scalar operand "Can't get size of scalar array.".
array stack(array a, array b);

// Joins a list of pieces along the first dimension without copying their
// elements. No pieces give the null array; one piece gives a copy of it.
// Otherwise the pieces are widened to one dtype where the dtype rules allow,
// checked, and moved into a fixed-shape or a dynamic stacked list array that
// also keeps `owner` alive; both arguments are then left empty. After a
// failed check the caller keeps the list (pieces already cast stay cast).
array stack(icm::vector<array>&& pieces, std::shared_ptr<void>&& owner = nullptr);

// Whether an array counts as null: it carries the null flag, or it has a
// dynamic shape, at least one row, and every row carries the null flag.
bool is_null(const array& x);

// Whether stacking widens the dtypes a and b to a common dtype of their
// family (written to out): they differ, belong to one numeric family, and the
// promotion table gives a dtype of that family.
bool stack_dtype(nd::dtype a, nd::dtype b, nd::dtype& out) noexcept;

} // namespace nd
