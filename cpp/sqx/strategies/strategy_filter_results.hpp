#pragma once

// The filter results of a run (a row selection, a row bit vector or a
// roaring row set) counted, cut to a window of their rows, and turned into
// bit vectors. Any other kind of result is refused with sqx::exception
// "Filter query result should be a bit vector, index mapping, or roaring
// bitmap".

#include <cstdint>

#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/flow/query_result_kinds.hpp"

namespace sqx::impl {

// The number of rows the result selects (bits at and past a bit vector's
// length are not counted).
std::int64_t filter_result_count(const query_result& r);

// The selected rows from the start-th, at most `count` of them: ascending
// for a bit vector or a roaring set, in the mapping's own order for a row
// selection (returned unchanged for start 0 and count INT64_MAX).
icm::index_mapping_t<long> filter_result_to_mapping(const query_result& r, std::int64_t start, std::int64_t count);

// The result as n bits: a bit vector is copied as it is; the rows of a
// selection or a roaring set are set in n clear bits, rows at or past n
// skipped.
icm::bit_vector filter_result_to_bits(const query_result& r, std::int64_t n);
// The same, taking a bit vector over without copying it.
icm::bit_vector filter_result_to_bits(query_result&& r, std::int64_t n);

} // namespace sqx::impl
