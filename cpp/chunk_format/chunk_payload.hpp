#pragma once

#include <cstdint>

#include "base/read_buffer.hpp"
#include "chunk_format/header.hpp"
#include "nd/values/dtype.hpp"

namespace chunk_format {

// A loaded plain chunk: its parsed header, the bytes its samples are sliced
// from (stored or decoded) and the sample offsets over them.
struct decoded_chunk {
    chunk_header header;
    base::read_buffer payload;
    sample_offset_table offsets;
    // Bytes the chunk's data occupies: the stored chunk, or the decoded payload.
    std::uint64_t loaded_bytes = 0;
    // Bytes of every sample when the byte runs give all samples one length;
    // 0 when they differ or nobody looked. Lets a reader see a dense chunk
    // without walking its offsets.
    std::uint64_t uniform_sample_bytes = 0;

    [[nodiscard]] std::uint64_t sample_count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
    // Stored bytes of sample i; chunk_corrupted for an index outside the chunk.
    [[nodiscard]] byte_span sample(std::uint64_t i) const { return sample_bytes(offsets, payload.span(), i); }
};

namespace impl {

// Throws std::runtime_error "Unsupported chunk compression" unless the
// identifier is 0 (none), 1 (PNG), 3 (JPEG), 10 (LZ4) or 18 (zlib).
void check_chunk_compression(std::uint8_t chunk_compression);

// Parses a whole plain chunk and undoes its chunk compression once: 0 keeps
// the stored payload, 10 (LZ4) and 18 (zlib) decompress it, 1 (PNG) and 3
// (JPEG) decode it as one image whose pixels hold the samples. `dtype` is the
// column's, `expected_samples` the owner's sample count (0 for none). Throws
// std::runtime_error "Unsupported chunk compression" for other identifiers,
// chunk_corrupted for tables that do not fit the bytes, and codec errors
// unchanged. The result shares the chunk's buffer on the plain path.
decoded_chunk decode_chunk_payload(const base::read_buffer& chunk, std::uint8_t chunk_compression, nd::dtype dtype,
                                   std::int32_t expected_samples = 0);

} // namespace impl

} // namespace chunk_format
