#pragma once

#include <cstdint>
#include <string_view>

#include "base/exception.hpp"
#include "duckdb/common/types/vector.hpp"
#include "nd/array.hpp"
#include "query_engine/scan_source.hpp"

namespace query_engine {

// A sample that the column's engine type cannot hold (a value outside a
// narrower integer type, NaN into an integer column).
BASE_EXCEPTION_TEXT(scan_value_error, base::exception, "pg_morvenic: {} in column \"{}\" at row {}", std::string_view,
                    std::string_view, std::int64_t);

} // namespace query_engine

// Writes the block's samples of source column `column` (row r of the block is
// element r; `first_row` is the block's first scan row) into the n cells of
// the flat output vector. Null samples and null elements become NULL.
// Runs on the scan's worker thread.
void morvenic_scan_convert_samples(const query_engine::scan_source& source, int column, std::int64_t first_row,
                                   const nd::array& samples, duckdb::Vector& vector, duckdb::idx_t n);
