#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd {

// Row edits of an array file (see load_array). Both load the whole file,
// write the edited array to a new file in the same directory and rename it
// over the old one, so that a reader of the path sees the old array or the
// new one, never a half-written file. If anything fails before the rename
// the file is unchanged and the new file is removed. Both sort `indices` in
// place. Two edits of one path at the same time: the later rename wins.
//
// Errors: those of load_array; nd::invalid_operation "Index {k} is out of
// range [0-{N}]" for an index below 0 or at or past the row count N; the
// writer's "Shape mismatch of the sub array and main array during write.",
// "Trying to write more data, than the actual array requires." and "The data
// was not fully written. ..."; a dtype of `values` other than the file's.

// Drops the rows at the indices. A repeated index counts in the announced
// row count but drops one row, so the edit fails.
void remove_array_file_rows(const std::filesystem::path& path, std::vector<std::int64_t>& indices);

// Writes row j of `values` at the j-th smallest index; there are at least as
// many indices as values has rows.
void replace_array_file_rows(const std::filesystem::path& path, const nd::array& values,
                             std::vector<std::int64_t>& indices);

namespace impl {

// The shape an array file records for a: with the dynamic-shape flag, its
// row count followed by the extents of row 0 (just the row count when it
// has no rows); otherwise its shape.
icm::shape full_shape(const nd::array& a);

} // namespace impl
} // namespace nd
