#pragma once

// The lowest and highest value of each block of a column's rows, for rows
// of one number each: what a scan needs to skip the blocks a comparison
// rules out without reading them. Computed and kept by the container that
// stores the rows; read through the view layer by both query dialects.

#include <cstdint>
#include <variant>
#include <vector>

#include "nd/values/dtype.hpp"

namespace morvenic_core {

// A value bound of rows of one number each, widened exactly: signed
// integers as int64, unsigned ones as uint64, floats as double.
using stored_bound = std::variant<std::int64_t, std::uint64_t, double>;

// The lowest and highest value among positions [first, end) of the
// container, in the order the query engine gives numbers: NaN above every
// other number (so `high` is NaN when any row is, and `low` when all are).
struct stored_block_bounds {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    stored_bound low;
    stored_bound high;
};

// The bounds of a table's rows, by block: ascending, disjoint, each inside
// one datafile. Positions no block names hold values no bound vouches for.
struct stored_value_bounds {
    nd::dtype dtype = nd::dtype::unknown;
    std::vector<stored_block_bounds> blocks;
    // Whether the blocks name every position from 0 to the last one's end,
    // end to end, and their values ascend (see
    // `morvenic::impl::blocks_ascend`), found when they are made.
    bool ascending = false;
};

} // namespace morvenic_core
