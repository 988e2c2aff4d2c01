#pragma once

#include "sqx/compile/exception.hpp"

namespace sqx {

// A called function is found nowhere: "Function '{name}' is not found.".
BASE_EXCEPTION_CLASS(function_not_found, exception);
// A compared column's shape does not fit the value it is compared with.
BASE_EXCEPTION_CLASS(shape_mismatch, exception);
// More static subscripts than the subscripted value has dimensions.
BASE_EXCEPTION_CLASS(array_indexing_dimension_error, exception);
// A JSON subscript of a computed value names a missing member or position.
BASE_EXCEPTION_CLASS(json_key_is_not_found, exception);
BASE_EXCEPTION_CLASS(json_index_is_not_found, exception);

} // namespace sqx
