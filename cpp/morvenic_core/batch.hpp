#pragma once

#include <cstdint>
#include <string>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace morvenic_core {

// The values of one column for the rows of a batch, rows along the first
// dimension.
struct batch_column {
    std::string name;
    nd::array data;
};

// The values of several columns for a run of consecutive rows read together.
// Row i of the batch is row `offset + i` of the whole read. Copying a batch
// copies the list of columns; the arrays share their values.
struct batch {
    icm::vector<batch_column> columns;
    std::int64_t offset = 0;
};

} // namespace morvenic_core
