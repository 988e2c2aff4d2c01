#pragma once

#include <cstdint>

#include "icm/range_map.hpp"
#include "morvenic_core/datafile/datafile.hpp"

namespace morvenic {

// Where a row's current value is stored: the datafile holding it (shared, so
// the datafile stays alive while a row refers to it) and the row's position
// inside that datafile.
struct row_location {
    morvenic_core::datafile datafile;
    std::int32_t index = 0;
};

// A column's row locations by row number, kept as runs of consecutive rows.
using row_run_map = icm::range_map<std::uint64_t, row_location>;

} // namespace morvenic

// Built once, in row_run_map.cpp.
extern template class icm::range_map<std::uint64_t, morvenic::row_location>;
