/*
 * Decides from a chunk's header whether its rows form one dense block, and if so where it starts
 * and how long a row is. The format test comes from the column alone, while plain_chunk_rows_of
 * checks one chunk's shape table, byte runs and size in turn and gives up at the first mismatch.
 * read_plain_chunk_rows feeds it a short prefix first and a longer one only if needed.
 */
#include "morvenic_core/datafile/plain_chunk_rows.hpp"

#include <algorithm>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/header.hpp"
#include "chunk_format/runs.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"

namespace morvenic_core {

bool may_store_rows_plainly(const chunk_datafile_format& format) noexcept
{
    return format.chunk_compression == 0 && format.sample_compression == 0 && !format.is_sequence &&
           nd::is_numeric(format.type.dtype()) && nd::dtype_size(format.type.dtype()) != 0 &&
           impl::is_static_element_type(format.type);
}

std::optional<plain_chunk_rows> plain_chunk_rows_of(std::span<const std::uint8_t> header, nd::dtype dtype,
                                                    std::uint32_t rows, std::uint64_t chunk_bytes)
{
    // With 0 rows the last run check below would be met by its starting value, as -1 equals 0 - 1.
    if (rows == 0 || !nd::is_numeric(dtype) || nd::dtype_size(dtype) == 0) {
        return std::nullopt;
    }
    chunk_format::chunk_header parsed;
    try {
        parsed = chunk_format::parse_plain_header(header);
    } catch (const chunk_format::exception&) {
        return std::nullopt;
    }
    const auto& shapes = parsed.shapes;
    if (shapes.rows() != 1 || !shapes.has_layout() || shapes.sample_count() != rows) {
        return std::nullopt;
    }
    plain_chunk_rows layout;
    try {
        layout.row_shape = chunk_format::impl::shape_of_sample(shapes, 0);
    } catch (const chunk_format::exception&) {
        return std::nullopt;
    }
    const icm::shape& s = layout.row_shape;
    // {0, 0} is refused here and {0, 3} by the zero row size below; an empty shape passes this
    // test.
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](std::int64_t e) { return e == 0; })) {
        return std::nullopt;
    }
    // Must precede the volume: {-2, -3} would multiply to a believable 6.
    if (std::any_of(s.begin(), s.end(), [](std::int64_t e) { return e < 0; })) {
        return std::nullopt;
    }
    // Rows of shape {2, 3} with a 4-byte dtype take 6 × 4 = 24 bytes. The result is a divisor
    // further down, hence the refusal of 0.
    layout.row_bytes = static_cast<std::uint64_t>(s.volume()) * nd::dtype_size(dtype);
    if (layout.row_bytes == 0) {
        return std::nullopt;
    }
    // Samples follow one another from the payload's start, each taking its
    // run's length: back to back at one stride when every run that has
    // members is a row's length and the runs reach the last row.
    std::int64_t previous_last = -1;
    for (std::uint32_t k = 0; k < parsed.byte_runs.rows(); ++k) {
        const chunk_format::byte_run run = parsed.byte_runs[k];
        const auto last = static_cast<std::int64_t>(run.last);
        // A run names the last sample it covers, so one that repeats the previous last has no
        // members and its length does not matter. Starting at -1 gives a first run with last 0 one
        // member.
        if (last == previous_last) {
            continue;
        }
        if (last < previous_last || run.length != layout.row_bytes) {
            return std::nullopt;
        }
        previous_last = last;
    }
    // For 5 rows, runs ending at 2 and 4 pass; ending at 3 or at 5 does not.
    if (previous_last != static_cast<std::int64_t>(rows) - 1) {
        return std::nullopt;
    }
    layout.first_row_offset = parsed.payload_offset;
    // The first test keeps the unsigned subtraction from wrapping, and dividing avoids a product
    // that could overflow. With 200 chunk bytes, offset 80 and 24-byte rows, 120 / 24 = 5 rows
    // fit; with 199 only 4 do.
    if (layout.first_row_offset > chunk_bytes || (chunk_bytes - layout.first_row_offset) / layout.row_bytes < rows) {
        return std::nullopt;
    }
    return layout;
}

std::optional<std::optional<plain_chunk_rows>> read_plain_chunk_rows(const chunk_prefix_reader& read_prefix,
                                                                     nd::dtype dtype, std::uint32_t rows,
                                                                     std::uint64_t chunk_bytes)
{
    const std::uint64_t probe = std::min(chunk_bytes, plain_chunk_header_probe);
    std::vector<std::uint8_t> header(std::min(probe, plain_chunk_header_first_read));
    if (!read_prefix(header)) {
        return std::nullopt;
    }
    auto layout = plain_chunk_rows_of(header, dtype, rows, chunk_bytes);
    if (layout || header.size() == probe) {
        // Fills the outer optional even when layout is empty, which tells "not plain" from a
        // failed read.
        return layout;
    }
    // A header longer than the first read, or rows that do not lie plainly:
    // the whole probe says which.
    header.resize(probe);
    // Starts again at the chunk's first byte: a chunk of 10'000 bytes is read as 4'096 and then as
    // all 10'000.
    if (!read_prefix(header)) {
        return std::nullopt;
    }
    return plain_chunk_rows_of(header, dtype, rows, chunk_bytes);
}

} // namespace morvenic_core
