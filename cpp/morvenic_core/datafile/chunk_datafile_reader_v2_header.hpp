#pragma once

#include <cstdint>
#include <optional>

#include "base/bounded_read.hpp"
#include "icm/shape.hpp"
#include "nd/files/serialized_header.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// The serialised header at the start of a chunkV2 datafile, read on its own
// (without the row data behind it).
namespace morvenic_core::impl {

// Parses the header bytes of a datafile whose rows differ in shape or are
// struct values: the fixed prefix, then the tables of its dynamic or
// columnar body. `datafile_length` is the byte length of the whole datafile,
// header included; the row offsets must lie inside it. `cursor` of the result
// ends at the first byte of row data. Throws format::truncated_buffer for
// tables that do not fit the bytes or do not describe one body, and
// morvenic_core::exception for a header of rows stored at a fixed stride.
nd::array_header parse_v2_header(format::byte_span bytes, std::uint64_t datafile_length);

// Where one row of a datafile of rows that differ in shape lies, found in the
// header bytes without building their tables: `header` describes that row
// alone, as its element 0 (its shape, nested and null marks, the header's
// version and dtype); the row's bytes are [begin, end) of the row data, which
// starts `data_start` bytes into the datafile.
struct v2_row_location {
    nd::array_header header;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::int64_t data_start = 0;
};

// Finds row `row` for the header bytes as parse_v2_header reads them, and
// checks the whole header as it does. Nothing when the header is not one of
// a dynamic body, when parse_v2_header would refuse it, or when the row is
// not among its rows: the caller then reads through parse_v2_header, which
// gives the reason.
std::optional<v2_row_location> locate_v2_row(format::byte_span bytes, std::uint64_t datafile_length, std::uint64_t row);

// Rows a parsed header describes: one per shape of a dynamic body, one per
// element of a columnar (struct) body.
std::uint64_t v2_header_rows(const nd::array_header& header) noexcept;

// Shape of row `row` (below v2_header_rows): from the shape table of a
// dynamic body; for a struct body no dimensions for a single struct value
// and (n) for a row of n values. With `rows_of_items` (the rows of a
// sequence of structs) a row of one value is a row of one item, (1).
icm::shape v2_header_row_shape(const nd::array_header& header, std::uint64_t row, bool rows_of_items = false);

// The shapes of rows [start, end) as an array of `dtype` without data;
// throws morvenic_core::exception unless start <= end <= the header's rows.
nd::array v2_header_row_shapes(const nd::array_header& header, nd::dtype dtype, std::int64_t start, std::int64_t end,
                               bool rows_of_items = false);
// The shape of one row as an array of `dtype` without data; throws
// morvenic_core::exception for a row outside the header's rows.
nd::array v2_header_row_shape_array(const nd::array_header& header, nd::dtype dtype, std::int64_t row,
                                    bool rows_of_items = false);

} // namespace morvenic_core::impl
