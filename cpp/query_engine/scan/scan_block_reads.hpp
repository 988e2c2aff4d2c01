#pragma once

// The value reads behind the scan's 2048-row blocks. Every read runs on the
// main queue, and a trip there costs two thread switches, more than reading
// a block of a fixed-width column: so the reads of all the columns of a run
// of consecutive blocks go in one trip, and the next run is requested while
// the engine consumes the current one. The blocks themselves (their starts,
// their row counts, which call produces them) are those of the cursor; only
// the reads behind them are grouped.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "duckdb/common/types.hpp"
#include "duckdb/common/types/vector.hpp"
#include "heimdall/column_view.hpp"
#include "nd/values/array.hpp"

namespace morvenic {
class column_view;
} // namespace morvenic

namespace morvenic::impl {
class stored_row_table;
} // namespace morvenic::impl

namespace query_engine {

// One column the scan reads values of, through `view` (the row selection's
// column when the scan has one). `failure` is set instead when taking the
// view failed; every read of the column then fails with it.
struct scan_read_column {
    std::shared_ptr<heimdall::column_view> view;
    std::exception_ptr failure;
    duckdb::LogicalType engine_type;
    // Keeps the readers of the column's datafiles open while the scan reads
    // it (see `hold_column_readers`); null when nothing is held.
    std::shared_ptr<const void> held_readers;
    // Whether the column's rows are copied straight out of its mapped
    // datafiles on the scan's own thread (see `read_column_now`); cleared
    // for the rest of the scan the first time that cannot serve a read.
    bool read_now = false;
    // The stored column behind `view`, when it is one (owned by `view`).
    morvenic::column_view* stored = nullptr;
    // The dtype of the column's rows when they are copied straight into
    // the engine's vectors (see `read_column_into`); unknown when they are
    // not, from the start or since the first block that could not be.
    nd::dtype direct_dtype = nd::dtype::unknown;
    // Where the stored rows lie, taken once when the column is readied, so
    // that a block's copy takes neither the container's lock nor a look-up
    // of its own: set whenever `direct_dtype` is known. The scan copies the
    // rows of the state it began with, as it counts the rows of that state.
    std::shared_ptr<const morvenic::impl::stored_row_table> stored_rows;
};

// Column data at most this large keeps its datafiles' readers open for the
// whole scan: the reads of the scan's columns, made in turn, then never push
// one another's readers out of the reader cache, which would load a whole
// datafile again for every range read after.
inline constexpr std::uint64_t held_reader_bytes = std::uint64_t{64} << 20;

// Asks the column's stored view, when it is one, to keep its readers open
// for the scan, into `column.held_readers`.
void hold_column_readers(scan_read_column& column);

// Readies the column for the scan's reads: a stored column of fixed-width
// values whose datafiles keep their rows plainly in local files is read on
// the scan's threads (`read_now` is set), any other column keeps its
// readers open for reads on the main queue (`hold_column_readers`) when
// `hold_readers`: a scan of a few blocks reads each of them once, and no
// read of one column can push out a reader another read needs again.
void prepare_read_column(scan_read_column& column, bool hold_readers);

// Rows [first, end) of the column (clamped to its length) copied on the
// calling thread, without a trip to the main queue, when `column.read_now`
// holds and its stored rows serve them; nothing otherwise (and `read_now` is
// then cleared). A datafile shortened under its mapping gives a failed read.
std::optional<async::promise<nd::array>> read_column_now(scan_read_column& column, std::int64_t first,
                                                         std::int64_t end);

// Copies rows [first, first + rows) of the column into the values of the
// flat vector itself, as the usual read and conversion would fill them,
// when `column.direct_dtype` is known and its stored rows serve them so:
// no memory, promise or array of their own per block. False otherwise
// (`direct_dtype` is then cleared and the rows are read the usual way). A
// datafile shortened under its mapping raises, as its read would fail.
// The rows are copied even where the mapped bytes already have the vector's
// layout: the engine reads a vector's values in its own operators, outside
// any guarded copy, so a vector pointing into the mapping of a file shortened
// meanwhile would fault there and end the process instead of failing the
// query.
bool read_column_into(scan_read_column& column, std::int64_t first, std::int64_t rows, duckdb::Vector& vector);

// Asks the processor for the stored bytes of rows [first, first + rows) of a
// column `read_column_into` copies, ahead of that copy: the scan asks for the
// next block's rows once it has copied a block, so that their reads from
// memory overlap with the engine's work on this one and the copy then runs
// from the caches. A hint that reads nothing: it never faults, also when a
// file is shortened meanwhile (the copy itself then fails as it would).
void prefetch_column_rows(const scan_read_column& column, std::int64_t first, std::int64_t rows) noexcept;

// One column's read of the rows of several blocks at once; each block then
// takes its part of it.
class scan_window_read {
public:
    scan_window_read(async::promise<nd::array> read, std::int64_t first) : read_(std::move(read)), first_(first) {}
    scan_window_read(const scan_window_read&) = delete;
    scan_window_read& operator=(const scan_window_read&) = delete;
    // Cancels the read when no block waited for it.
    ~scan_window_read();

    // Rows [first, end) of the column, clamped to what the read holds; waits
    // for the read the first time and rethrows its failure every time.
    nd::array rows(std::int64_t first, std::int64_t end);

private:
    // Lays fixed-width values out once, so that every block's part is a view
    // of the same bytes instead of a copy of its own.
    void lay_out_values();

    async::promise<nd::array> read_;
    std::optional<nd::array> values_;
    // The contiguous values the blocks view, when they have a fixed width.
    std::shared_ptr<const nd::array> laid_out_;
    std::exception_ptr failure_;
    // The column row of the read's first element.
    std::int64_t first_;
};

// The reads of one block, one per column in the order of the columns given:
// either the block's own read or its part of a window read.
struct scan_block_read {
    std::int64_t start = 0;
    std::int64_t rows = 0;
    // Per column: the block's read (empty for a window part) and the window
    // read with the block's clamped rows in it.
    std::vector<async::promise<nd::array>> reads;
    std::vector<std::shared_ptr<scan_window_read>> windows;
    std::vector<std::pair<std::int64_t, std::int64_t>> window_rows;

    // Waits for every read of the block and returns the values per column;
    // rethrows the first failure.
    std::vector<nd::array> wait();
    // Drops the reads nobody waited for.
    void cancel();
};

// The rows per block, the cursor's step.
inline constexpr std::int64_t scan_block_rows = 2048;
// The most blocks one trip reads.
inline constexpr std::int64_t scan_window_blocks = 16;
// What one trip may hold for all its columns together: two trips are in
// flight at most, so a scan thread keeps at most twice this in reads.
inline constexpr std::int64_t scan_window_bytes = std::int64_t(1) << 20;

// The bytes one row of a column of this engine type is expected to take once
// read: exact for fixed-width values, from the view's largest sample shape
// for lists, and a generous guess for texts and other values of their own
// length.
std::int64_t estimated_row_bytes(const duckdb::LogicalType& type, const heimdall::column_view* view);

// How many blocks one trip reads for these columns: as many as fit in
// scan_window_bytes, at least 1 and at most scan_window_blocks.
std::int64_t window_block_count(const std::vector<scan_read_column>& columns);

// Whether a column of this engine type is read a window at a time: values
// of a fixed width (lists of them included), whose reads cost per call more
// than per row and whose blocks are cheap parts of a larger read. Texts and
// other values of their own length are read block by block.
bool read_by_window(const duckdb::LogicalType& type);

// Requests, in one main-queue trip, rows [start, start + rows) of every
// column for each block of `blocks` (consecutive, in that order): one read
// of all the blocks' rows for a column read by window, one read per block
// for the others. Each read is clamped to its column's length as the column
// is when this is called. A column read on the calling thread
// (`read_column_now`) is read there instead, block by block, and the trip is
// left out when no read is left for it. Returns once the trip is queued.
// With `texts_at_hand`, for a short stretch of rows (at most
// `most_rows_at_hand`), a stored text column whose datafiles have their
// readers at hand in the reader cache is read on the calling thread too,
// without the trip: a point query's few texts cost less than the wake-ups
// of the main queue and of the scan's thread.
void request_block_reads(std::vector<scan_read_column>& columns, std::vector<scan_block_read>& blocks,
                         bool texts_at_hand = false);

// The most rows of a block read through the readers at hand: those reads
// look each row up on its own, while a queued read takes a range whole.
inline constexpr std::int64_t most_rows_at_hand = 512;

// The reads of the blocks one scan thread produces. The thread's blocks come
// from the shared cursor in increasing order; while they follow each other
// the reads of the next blocks are requested ahead, a window at a time, and
// when another thread takes blocks in between, each block is read alone.
// Used by one thread at a time (it lives in the scan's local state).
class scan_read_ahead {
public:
    scan_read_ahead() = default;
    scan_read_ahead(const scan_read_ahead&) = delete;
    scan_read_ahead& operator=(const scan_read_ahead&) = delete;
    // Cancels the reads that no block took.
    ~scan_read_ahead();

    // Whether the columns were given (the first take gives them).
    bool has_columns() const noexcept { return started_; }
    void set_columns(std::vector<scan_read_column> columns);

    // The reads of the block at `start` with `rows` rows, for a scan of
    // `scan_rows` rows in all; requests what is not requested yet.
    scan_block_read take(std::int64_t start, std::int64_t rows, std::int64_t scan_rows);

private:
    // Whether every column is read on the calling thread.
    bool reads_now() const noexcept;
    void request_window(std::int64_t start, std::int64_t blocks, std::int64_t scan_rows);
    void drop_pending();

    std::vector<scan_read_column> columns_;
    std::deque<scan_block_read> pending_;
    std::int64_t window_ = 1;
    // The row after the last block requested, and after the last block taken.
    std::int64_t requested_end_ = 0;
    std::int64_t taken_end_ = 0;
    bool started_ = false;
    bool sequential_ = true;
};

} // namespace query_engine
