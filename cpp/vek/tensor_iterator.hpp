#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/read_buffer.hpp"
#include "vek/range_reads.hpp"

namespace vek {

class tensor_reader;

// A position in the rows of a loaded range (`vek::load_range` or
// `vek::load_range_shapes`): the chunk it stands on, that chunk's rows
// [first_row, end_row) (both -1 before the first seek) and the current row.
// A plain value, copied freely: it shares the range, so the chunks it views
// stay in memory while any copy lives. Moving the row inside the chunk's rows
// is two comparisons; only leaving them seeks. Immutable data only: any
// thread may use its own copy.
struct tensor_iterator {
    // What the chunk view is, after the chunk's loading state.
    enum : std::uint8_t {
        whole = 0,       // a chunk read whole (`vek::decoded_chunk`)
        fixed_shape = 1, // a chunk read whole in its fixed-shape form
        header = 2,      // only the chunk's header tables (`vek::chunk_layout`)
    };

    const tensor_reader* tensor = nullptr; // kept alive by `range`
    std::shared_ptr<const loaded_range> range;
    const void* chunk = nullptr; // none past the tensor's rows or outside the range
    std::uint8_t kind = whole;
    std::int64_t first_row = -1;
    std::int64_t end_row = -1;
    std::int64_t row = 0;
    std::uint8_t dtype = 17;

    // An iterator over `range`'s tensor at row 0, not yet seeked.
    static tensor_iterator over(std::shared_ptr<const loaded_range> range);

    // Points the iterator at the chunk that holds its row. A row at or past
    // the tensor's length stands on no chunk, with the rows [row, row); so
    // does a row of a chunk the range does not hold.
    void seek();
    // Moves to row r, seeking only when r leaves the chunk's rows.
    void move_to(std::int64_t r)
    {
        row = r;
        if (row < first_row || row >= end_row) {
            seek();
        }
    }

    // The stored bytes of the current row, sharing the chunk's buffer. An
    // empty stored sample fails with `vek::none_sample_exception`; a row
    // without a whole chunk under it with `vek::invalid_operation`.
    base::read_buffer current_sample() const;
    // The extents the current row's chunk records for it.
    std::span<const std::uint32_t> current_shape() const;
};

// The same walk over the rows whose shapes are asked for: over the column's
// own tensor (its chunks' header tables) or over its hidden shapes tensor,
// whose rows store the extents (`shapes_tensor` set).
struct tensor_shapes_iterator : tensor_iterator {
    bool shapes_tensor = false;

    static tensor_shapes_iterator over(std::shared_ptr<const loaded_range> range, bool shapes_tensor);
};

} // namespace vek
