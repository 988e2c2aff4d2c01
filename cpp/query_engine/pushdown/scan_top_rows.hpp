#pragma once

// The rows of a scan under ORDER BY <column> ... LIMIT that may still be
// among the rows the engine's top-n pass keeps. Each scanning thread keeps
// the best `count` values of the order column it has produced; a row whose
// value lies strictly after the last of them in the order has `count` rows
// before it and cannot be kept, so it is dropped in the scan and the other
// columns of a block that keeps no row are never read. Values tied with the
// last kept one stay, whichever rows the pass then picks among them. The
// order is the engine's: NaN equal to itself and after every number in
// ascending order, -0.0 equal to 0.0.

#include <cstdint>
#include <memory>

#include "duckdb/common/types.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/selection_vector.hpp"

namespace query_engine {

class scan_top_rows {
public:
    virtual ~scan_top_rows() = default;

    // Narrows the rows of `chunk` that may be kept, given as the first
    // `kept` entries of `selection` (or, when `all`, as every row of the
    // chunk, `selection` then holding at least chunk.size() entries), to
    // those still in the running, written to `selection` in ascending
    // order; returns their number.
    virtual duckdb::idx_t select(duckdb::DataChunk& chunk, duckdb::SelectionVector& selection, duckdb::idx_t kept,
                                 bool all) = 0;
};

// Whether the values of a column of this engine type are ordered here: the
// plain integer and float types.
bool scan_top_rows_serve(const duckdb::LogicalType& type);

// For the column of physical type `physical` at chunk position `position`,
// kept to its best `count` values (`count` > 0) in ascending or descending
// order; null for a type it does not order.
std::unique_ptr<scan_top_rows> make_scan_top_rows(duckdb::idx_t position, duckdb::PhysicalType physical,
                                                  std::int64_t count, bool descending);

} // namespace query_engine
