#pragma once

#include <cstdint>
#include <memory>

#include "icm/deque.hpp"
#include "icm/range_map.hpp"
#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/column/pending_rows.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// New values of rows by row id.
using update_map = icm::range_map<std::uint64_t, nd::array>;

// One flush in flight: the end row it wrote up to and its serial number,
// which tells a late completion of a flush given up on from a newer one.
struct flush_end {
    std::uint32_t end_row = 0;
    std::uint64_t serial = 0;
};

// What a column holds in memory for one block it appends to: the values
// not yet released after their datafiles were written, the flushes in
// flight and the counters the flush keeps.
struct block_write_state {
    // Values of the block's last rows, [row_end - size, row_end), oldest first.
    pending_rows pending_values;
    icm::deque<flush_end> flush_ends;
    std::uint32_t block_id = 0;
    // The first row of the block that has a value in this column.
    std::uint32_t first_value_row = 0;
    // One past the block's last row: the rows before the first value and
    // every value appended since (rows that left the block not counted).
    std::uint32_t row_end = 0;
    // Rows of the block already handed to datafile writes.
    std::uint32_t flushed_rows = 0;

    // The row of the first pending value.
    [[nodiscard]] std::uint32_t first_pending_row() const noexcept
    {
        return row_end - static_cast<std::uint32_t>(pending_values.size());
    }
    [[nodiscard]] bool holds_data() const noexcept { return !pending_values.empty() || !flush_ends.empty(); }
};

// The values one write-back took out of the pending updates; they stay
// readable here until every datafile of the write-back is written, and
// stay here when a write fails, so that a failed commit can take them back.
struct update_batch {
    update_map values;
};

// One update datafile of a write-back: the row ids whose values it holds
// (the i-th id at row i), the datafile once written, and the locations the
// rows had before it.
struct rewrite_record {
    row_id_range_set row_ids;
    morvenic_core::datafile datafile;
    rewritten_rows previous;
    std::shared_ptr<update_batch> batch;
    // Set when a failed commit gave the record up: a late completion of its
    // write changes nothing.
    bool abandoned = false;
};

using rewrite_list = icm::deque<std::shared_ptr<rewrite_record>>;

} // namespace morvenic::impl
