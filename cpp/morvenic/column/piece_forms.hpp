#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

// The form in which a piece's rows reach its datafiles. A column may hold
// rows of two forms while they are pending (mesh files and converted mesh
// dictionaries; masks of two and of three dimensions), and a datafile holds
// rows of one form only.
namespace morvenic::impl {

// The rows as the datafile writer takes them. A mesh dictionary is pending
// as a uint8 array of its STL file, a mesh file as bytes: every mesh row is
// written as bytes, so that files and dictionaries share their chunks.
// A sequence of nullable items stored in the sequence layout has each item
// written as its value, a null item as the empty sample of a null (see
// piece_forms.cpp). Other columns' rows are returned as they are.
nd::array stored_rows(const morvenic_core::type& column_type, nd::array rows);

// The runs [first, end) of the rows that one datafile holds together, in
// row order. A chunk records one number of dimensions for all its samples,
// so the rows of a mask column written in the chunk format start a new run
// wherever their number of dimensions changes; a missing value stays in the
// run it falls in. Any other column, or format, gives the single run [0, n).
std::vector<std::pair<std::uint64_t, std::uint64_t>> same_dimension_runs(const morvenic_core::type& column_type,
                                                                         const morvenic_core::datafile_format& format,
                                                                         const nd::array& rows);

} // namespace morvenic::impl
