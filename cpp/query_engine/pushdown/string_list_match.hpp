#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/roaring.hpp"
#include "nd/values/array.hpp"

namespace query_engine {

// The texts of the rows a match kept in one slice of rows [first, last):
// `rows` ascending, `texts[k]` the text of row `rows[k]`, viewing the rows
// the match read (a missing row read as the empty text is the empty view).
struct kept_text_slice {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::vector<std::uint64_t> rows;
    std::vector<std::string_view> texts;
};

// Where a row match leaves the rows it read, so that the scan converts the
// rows it keeps from them instead of reading the column again. `rows` and
// `missing_is_empty` are written by the match before it matches; the kept
// texts by its slices, each through `keep`, before the match's promise
// answers. Read only after that.
class read_rows_sink {
public:
    nd::array rows;
    // Whether a missing row of `rows` reads as the empty text: the column
    // holds texts that are never missing, and was read as stored.
    bool missing_is_empty = false;
    // Whether a match that can keep the texts of the rows it keeps does:
    // not when the scan does not read the column.
    bool keeps_texts = true;

    // Adds the kept texts of one slice.
    void keep(kept_text_slice slice);
    // The slices kept, by first row; the sink keeps none afterwards.
    std::vector<kept_text_slice> take_kept();

private:
    std::mutex mutex_;
    std::vector<kept_text_slice> kept_;
};

// Slices that keep more than this share of their rows keep no texts: the
// scan then reads the texts of a block of rows in one pass as cheaply.
inline constexpr std::uint64_t kept_texts_most_per_slice(std::uint64_t rows)
{
    return rows / 4;
}

// The rows of a text column whose value is one of a list of strings: the
// scan's answer to `t = 'x'` and `t IN ('x', 'y')` on a column no index
// answers. Reads rows [0, row_count) in one ranged request and compares the
// bytes exactly (case and trailing blanks count). A null row never matches,
// not even '' (NULL = '' is not true in SQL).
//
// A move-only task: each call fulfils a promise of exactly one row set whose
// values are row positions counted from the column's first row (calling it
// again reads the column again). The comparison runs on the general pool,
// not on the thread that delivers the read; a long column is compared in
// slices of 65536 rows at once.
class match_string_list {
public:
    match_string_list(std::shared_ptr<heimdall::column_view> column, std::int64_t row_count,
                      std::vector<std::string> values, std::shared_ptr<read_rows_sink> sink = nullptr);
    match_string_list(match_string_list&&) noexcept = default;
    match_string_list& operator=(match_string_list&&) noexcept = default;
    match_string_list(const match_string_list&) = delete;
    match_string_list& operator=(const match_string_list&) = delete;

    // Fails with the read's error (a storage error, a range outside the
    // column) and with nd::invalid_operation "Can't get size of scalar
    // array." when the column answers with a scalar.
    async::promise<std::vector<icm::roaring>> operator()();

private:
    std::shared_ptr<heimdall::column_view> column_;
    std::int64_t row_count_;
    std::shared_ptr<const std::vector<std::string>> values_;
    std::shared_ptr<read_rows_sink> sink_;
};

// Matches rows [first, last) of a column's rows, answering their positions;
// a missing row reads as the empty text when `sink.missing_is_empty` holds.
// A match may leave the texts of the rows it keeps in `sink`.
using row_slice_match =
    std::function<icm::roaring(const nd::array& rows, std::uint64_t first, std::uint64_t last, read_rows_sink& sink)>;

// The shared work of the scan's row matches: reads rows [0, row_count) of
// the column in one ranged request, then matches them on the general pool,
// a long column in slices of 65536 rows at once; a promise of exactly one
// row set, the union of the slices' answers; the rows read are left in
// `sink` when one is given. A stored column of texts that are never missing
// is read as stored, its empty texts as missing rows, and the match reads
// those as empty texts: no pass over the rows before the match to find them.
// Fails with the read's error.
async::promise<std::vector<icm::roaring>> match_column_rows(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::int64_t row_count, row_slice_match match,
                                                            std::shared_ptr<read_rows_sink> sink = nullptr);

// The positions i of `rows` (one element per row) whose text is in `values`.
// Elements that are null, or whose bytes cannot be read, never match.
icm::roaring rows_matching_strings(const nd::array& rows, const std::vector<std::string>& values);

} // namespace query_engine
