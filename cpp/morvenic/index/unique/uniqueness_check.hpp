#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

// The pending updates of one column: row id -> the newest pending value.
using pending_value_updates = std::map<std::uint64_t, nd::array>;

// The in-commit test of a unique column: the values that one commit brings,
// the appended rows (`new_values`, one value per row along its first
// dimension; a null array when nothing is appended) and then the pending
// updates in ascending row id, must be pairwise distinct. Null values are
// skipped; NaN equals nothing; +0 equals -0; 16-bit floats compare as float;
// str, bytes and object values compare byte for byte, objects through their
// canonical JSON text (members sorted by key). Throws
// `morvenic::uniqueness_violation_exception` naming the column and the first
// duplicate found, and `nd::unknown_dtype` for a dtype above int128.
void check_unique_values(const std::string& column_name, nd::dtype value_dtype, const nd::array& new_values,
                         const pending_value_updates& pending_updates);

} // namespace morvenic::impl
