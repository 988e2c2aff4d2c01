/*
 * Holds the single instantiation of the row location map's template code.
 */
#include "morvenic/column/row_run_map.hpp"

template class icm::range_map<std::uint64_t, morvenic::row_location>;
