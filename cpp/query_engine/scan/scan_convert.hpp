#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/exception.hpp"
#include "duckdb/common/types/selection_vector.hpp"
#include "duckdb/common/types/vector.hpp"
#include "nd/values/array.hpp"
#include "query_engine/pushdown/string_list_match.hpp"
#include "query_engine/scan/scan_source.hpp"

namespace query_engine {

// A sample that the column's engine type cannot hold (a value outside a
// narrower integer type, NaN into an integer column).
BASE_EXCEPTION_TEXT(scan_value_error, base::exception, "pg_morvenic: {} in column \"{}\" at row {}", std::string_view,
                    std::string_view, std::int64_t);

// The rows of a text column a row match read whole (rows [0, row_count)),
// kept with the scan's selection so that the scan converts the rows it keeps
// from them instead of reading the column again. Only rows whose texts can
// be viewed in place (nd::text_rows) are kept so: `make` gives nothing for
// others. A missing row is NULL, or the empty text when `missing_is_empty`.
// The texts the match kept (`kept`, by first row, viewing `rows`) serve the
// rows they cover without a second pass over the block's rows.
struct stored_text_rows {
    static std::shared_ptr<const stored_text_rows> make(const nd::array& rows);
    // From what a match left in `sink` (its kept texts are taken).
    static std::shared_ptr<const stored_text_rows> make(read_rows_sink& sink);

    const nd::array rows;
    const std::uint64_t row_count = 0;
    const bool missing_is_empty = false;
    const std::vector<kept_text_slice> kept;
};

} // namespace query_engine

// Writes the rows [first_row, first_row + n) of `texts` into the n cells of
// the flat output vector, as morvenic_scan_convert_samples writes a block of
// a text column (`needed` as there; rows past the texts are NULL). The
// vector views the stored bytes and keeps them alive. Runs on the scan's
// worker thread.
void morvenic_scan_convert_stored_texts(const query_engine::stored_text_rows& texts, std::int64_t first_row,
                                        duckdb::Vector& vector, duckdb::idx_t n, const duckdb::SelectionVector* needed,
                                        duckdb::idx_t needed_count);

// Writes the block's samples of source column `column` (row r of the block is
// element r; `first_row` is the block's first scan row) into the n cells of
// the flat output vector. Null samples and null elements become NULL.
// When `needed` is given, only its first `needed_count` rows (ascending
// positions in the block) are read by anyone: a text column then writes
// those rows only and the empty text in the others. Runs on the scan's
// worker thread.
void morvenic_scan_convert_samples(const query_engine::scan_source& source, int column, std::int64_t first_row,
                                   const nd::array& samples, duckdb::Vector& vector, duckdb::idx_t n,
                                   const duckdb::SelectionVector* needed = nullptr, duckdb::idx_t needed_count = 0);
