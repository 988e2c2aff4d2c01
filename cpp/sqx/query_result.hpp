#pragma once

// What one run of a statement yields for one parameter set, before the
// output tables are built from it. Values move between stages; their data is
// never copied on the way.

#include <variant>

#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "icm/roaring.hpp"
#include "sqx/order_value.hpp"
#include "sqx/query_result_cache.hpp"

namespace sqx {

// Every row of the table, nothing selected and nothing computed.
struct all_rows {};

// In alternative order: ordered rows (an order cache), a full pass's values,
// a row selection, a row bit vector, a roaring row set, all rows. The last
// three selecting kinds and the row selection are the filter results.
using query_result = std::variant<query_result_cache<order_t<long>>, query_result_cache<all_t<long>>,
                                  icm::index_mapping_t<long>, icm::bit_vector, icm::roaring, all_rows>;

namespace query_result_kind {
inline constexpr std::size_t ordered = 0;
inline constexpr std::size_t computed = 1;
inline constexpr std::size_t row_selection = 2;
inline constexpr std::size_t bit_vector = 3;
inline constexpr std::size_t roaring = 4;
inline constexpr std::size_t all_rows = 5;
} // namespace query_result_kind

} // namespace sqx
