/*
 * Turns a stored chunk into a payload whose samples can be sliced by offset. The compression code
 * is checked first, then the header is parsed, and its payload offset splits the tables from the
 * sample bytes. Those bytes are kept as stored, decompressed, or decoded as one image. Offsets
 * come last because they are built against the final payload size: from the byte runs, or for an
 * image from the shapes alone.
 */
#include "chunk_format/chunk_payload.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "chunk_format/exception.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"

namespace chunk_format::impl {

namespace {

using id = codecs::compression;

// The one length of the samples of the byte runs (whose order the offsets
// were expanded from, so already checked), or 0 when their lengths differ.
std::uint64_t uniform_run_length(const byte_run_table& runs) noexcept
{
    std::uint64_t length = 0;
    bool seen = false;
    std::int64_t previous_last = -1;
    for (std::uint32_t k = 0; k < runs.rows(); ++k) {
        const byte_run run = runs[k];
        // A run ending where the previous one ended covers no sample, so its length must not
        // count: with last indexes 4, 4, 9 the middle run is skipped.
        if (std::int64_t(run.last) == previous_last) {
            continue;
        }
        // The flag, not a nonzero length, marks that a run was counted, so lengths 0 then 8 are
        // seen to differ.
        if (seen && run.length != length) {
            return 0;
        }
        length = run.length;
        seen = true;
        previous_last = run.last;
    }
    // Also 0 when there are no runs or every sample is empty.
    return length;
}

// Bytes all samples take once decoded: element size x the product of each
// sample's extents, summed run by run.
std::uint64_t expected_payload_size(const shape_table& shapes, std::uint64_t element_size)
{
    if (!shapes.has_layout()) {
        return 0;
    }
    std::uint64_t total = 0;
    // Starting at -1 makes the first run count last + 1 samples. With 4-byte elements, shape (2,
    // 3) and last 4, that is 24 x 5 = 120 bytes.
    std::int64_t previous_last = -1;
    for (std::uint32_t run = 0; run < shapes.rows(); ++run) {
        const std::int64_t last = shapes.last_index(run);
        // Last indexes must strictly increase; otherwise the subtraction below would give zero or
        // wrap to a huge unsigned count.
        if (last <= previous_last) {
            throw chunk_corrupted("chunk shape runs do not advance at run " + std::to_string(run));
        }
        std::uint64_t size = element_size;
        for (std::uint32_t d = 0; d < shapes.dimensions(); ++d) {
            if (__builtin_mul_overflow(size, std::uint64_t(shapes.value(run, d)), &size)) {
                throw chunk_corrupted("chunk sample shape is too large");
            }
        }
        std::uint64_t run_bytes = 0;
        if (__builtin_mul_overflow(size, std::uint64_t(last - previous_last), &run_bytes) ||
            __builtin_add_overflow(total, run_bytes, &total)) {
            throw chunk_corrupted("chunk samples are too large");
        }
        previous_last = last;
    }
    return total;
}

std::int32_t capacity_hint(std::uint64_t expected)
{
    // Larger sizes saturate at the int32 maximum, since a plain cast could turn them negative.
    return static_cast<std::int32_t>(std::min<std::uint64_t>(expected, std::numeric_limits<std::int32_t>::max()));
}

codecs::byte_vector decode_image_payload(codecs::compression compression, byte_span payload)
{
    if (compression == id::png) {
        return std::move(codecs::png_decode(payload.data(), payload.size()).pixels);
    }
    // Anything but PNG lands here, so the caller must already have ruled out other codes.
    return std::move(codecs::jpeg_decode(payload.data(), payload.size()).pixels);
}

} // namespace

void check_chunk_compression(std::uint8_t chunk_compression_code)
{
    const auto chunk_compression = static_cast<codecs::compression>(chunk_compression_code);
    // The enumeration also holds sample compressions such as dcm and wav, which are refused for a
    // whole chunk.
    const bool known = chunk_compression == id::none || chunk_compression == id::png || chunk_compression == id::jpeg ||
                       chunk_compression == id::lz4 || chunk_compression == id::zlib;
    if (!known) {
        throw std::runtime_error("Unsupported chunk compression");
    }
}

decoded_chunk decode_chunk_payload(const base::read_buffer& chunk, std::uint8_t chunk_compression_code, nd::dtype dtype,
                                   std::int32_t expected_samples)
{
    check_chunk_compression(chunk_compression_code);
    const auto chunk_compression = static_cast<codecs::compression>(chunk_compression_code);
    decoded_chunk result;
    result.header = parse_plain_header(chunk);
    const std::uint64_t p = result.header.payload_offset;
    const base::read_buffer stored = chunk.subspan(p, chunk.size());
    const std::uint64_t element_size = nd::dtype_width(dtype);
    if (chunk_compression == id::none) {
        result.payload = stored;
        // Here the count includes the header and tables; the decoding branches count only the
        // decoded payload.
        result.loaded_bytes = chunk.size();
    } else if (chunk_compression == id::lz4 || chunk_compression == id::zlib) {
        const std::int32_t hint = capacity_hint(expected_payload_size(result.header.shapes, element_size));
        codecs::byte_vector decoded = chunk_compression == id::lz4
                                          ? codecs::lz4_decompress(stored.data(), stored.size(), hint)
                                          : codecs::zlib_decompress(stored.data(), stored.size(), hint);
        result.payload = base::read_buffer::adopt(std::move(decoded));
        result.loaded_bytes = result.payload.size();
    } else {
        result.payload = base::read_buffer::adopt(decode_image_payload(chunk_compression, stored.span()));
        result.loaded_bytes = result.payload.size();
        // Pixels are laid out by shape, so the byte runs are not consulted and
        // uniform_sample_bytes stays 0.
        result.offsets = offsets_from_shapes(result.header.shapes, element_size, result.payload.size());
        return result;
    }
    // Stored positions count from the chunk's first byte, even over a decompressed payload, hence
    // the need for p.
    result.offsets =
        byte_run_offsets(result.header.shapes, result.header.byte_runs, p, expected_samples, result.payload.size());
    if (result.header.shapes.has_layout()) {
        // Must follow the offsets, whose expansion checks the run order this relies on.
        result.uniform_sample_bytes = uniform_run_length(result.header.byte_runs);
    }
    return result;
}

} // namespace chunk_format::impl
