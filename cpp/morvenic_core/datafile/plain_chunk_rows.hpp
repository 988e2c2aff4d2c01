#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "icm/shape.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"
#include "nd/values/dtype.hpp"

// Rows of a chunk of the first layout that lie back to back at one stride,
// uncompressed, found from the chunk's header alone: a reader may then copy
// rows straight out of the stored bytes instead of loading the chunk. The
// rule is the one a whole-chunk read of a static column applies before it
// serves the chunk as one dense array, so both give the same values.
namespace morvenic_core {

// Whether datafiles of `format` may store their rows plainly: no chunk or
// sample compression, not a sequence, a numeric element type of a fixed
// shape.
[[nodiscard]] bool may_store_rows_plainly(const chunk_datafile_format& format) noexcept;

// Where a chunk's rows lie.
struct plain_chunk_rows {
    // Of row 0, from the chunk's first byte.
    std::uint64_t first_row_offset = 0;
    std::uint64_t row_bytes = 0;
    // Every row's shape, as the chunk's shape table gives it.
    icm::shape row_shape;
};

// The header bytes a caller reads from the chunk's first byte on: enough for
// the header of any chunk whose rows lie plainly (one shape run, a few byte
// runs); a longer header is never plain.
inline constexpr std::uint64_t plain_chunk_header_probe = 64 * 1024;

// The rows' layout when the chunk whose first bytes are `header` (at most
// `plain_chunk_header_probe` of them, or the whole chunk when it is
// shorter) holds exactly `rows` samples of `dtype`, all of one shape, back
// to back, and the chunk of `chunk_bytes` bytes holds them all. Nothing
// otherwise, also for a damaged or cut header: the general read then says
// what is wrong.
[[nodiscard]] std::optional<plain_chunk_rows> plain_chunk_rows_of(std::span<const std::uint8_t> header, nd::dtype dtype,
                                                                  std::uint32_t rows, std::uint64_t chunk_bytes);

// The bytes the first read of a header takes. A chunk whose rows lie plainly
// has a header of a few dozen bytes (one shape run, a byte run or a few), so
// a first read of a whole probe would mostly copy rows that a reader then
// reaches through its own mapping.
inline constexpr std::uint64_t plain_chunk_header_first_read = 4096;

// Fills its destination with the chunk's first bytes, as many as it holds;
// false when they cannot be read.
using chunk_prefix_reader = std::function<bool(std::span<std::uint8_t>)>;

// `plain_chunk_rows_of` of the chunk that `read_prefix` reads: its first
// `plain_chunk_header_first_read` bytes, and only when they give no layout
// and the chunk holds more, its first `plain_chunk_header_probe` bytes (or
// the whole chunk), so that the answer is the one the longer header gives.
// The outer nothing when a read fails; the inner one when the rows do not
// lie plainly.
[[nodiscard]] std::optional<std::optional<plain_chunk_rows>>
read_plain_chunk_rows(const chunk_prefix_reader& read_prefix, nd::dtype dtype, std::uint32_t rows,
                      std::uint64_t chunk_bytes);

} // namespace morvenic_core
