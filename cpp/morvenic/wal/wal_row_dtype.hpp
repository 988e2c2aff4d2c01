#pragma once

#include "nd/values/array.hpp"

namespace morvenic::impl {

// The rows of one published column as an array whose dtype describes every
// row, which is what its log entry stores and its staged rows are read as.
// A list of rows takes the dtype of its first row, so an empty row first
// (whatever dtype it was made with) would give its dtype to rows of
// dictionaries or texts, and an integer row first would give its dtype to
// real numbers after it. Rows without items take the dtype of the rows that
// have them, and numbers of different dtypes the dtype that holds them all,
// at every list level and in the values of every dictionary. Values that need neither are returned as they are;
// rows of dtypes that no dtype describes are left for the log entry's
// encoding to refuse.
[[nodiscard]] nd::array rows_in_one_dtype(nd::array value);

} // namespace morvenic::impl
