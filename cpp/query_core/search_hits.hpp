#pragma once

#include <cstdint>
#include <utility>

#include "icm/vector.hpp"

namespace query_core {

// One hit of an index search: the row id and its score.
using search_hit = std::pair<std::int64_t, float>;

// Puts the hits in ascending score order in place. Hits of equal score end
// in no defined order: row ids never break ties.
void sort_hits_by_score(icm::vector<search_hit>& hits);

} // namespace query_core
