#pragma once

// The result of one statement run over one source for one parameter set:
// what was computed, in one of six forms. The alternative index is part of
// the contract: the conversion into tables switches on it.

#include <variant>

#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "icm/roaring.hpp"
#include "sqx/flow/query_result_cache.hpp"
#include "sqx/flow/query_result_kinds.hpp"

namespace sqx {

// Every row of the source is selected; nothing was computed.
struct all_rows {};

// 0 ordered records, 1 computed records (grouping, sampling), 2 selected
// rows as a mapping, 3 selected rows as bits, 4 selected rows as a roaring
// set, 5 every row. Values move between vectors without copying their data.
using query_result = std::variant<query_result_cache<order_t<long>>, query_result_cache<all_t<long>>,
                                  icm::index_mapping_t<long>, icm::bit_vector, icm::roaring, all_rows>;

} // namespace sqx
