/*
 * Sorts hits by their float score, which must not be NaN for std::sort's ordering to hold.
 */
#include "query_core/search_hits.hpp"

#include <algorithm>

namespace query_core {

void sort_hits_by_score(icm::vector<search_hit>& hits)
{
    std::sort(hits.begin(), hits.end(), [](const search_hit& a, const search_hit& b) { return a.second < b.second; });
}

} // namespace query_core
