/*
 * Finds the items of a sequence in a run-length table, works out a header's length from a partial
 * prefix, and turns a whole chunk's bytes into a header, a payload and item offsets.
 * decode_sequence_chunk goes from header to payload to offsets and checks the sequence table last,
 * because that check needs the item count. items_of does arithmetic on the table without checking
 * it, so its ranges mean something only for a table that check_sequence_runs accepts.
 * sequence_header_extent is for piecewise reads: it is called again with more bytes until its
 * answer no longer exceeds what is at hand.
 */
#include "morvenic_core/datafile/sequence_chunk_layout.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "chunk_format/exception.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "morvenic_core/types/compression_names.hpp"

namespace chunk_format::impl {

namespace {

namespace id = morvenic_core::compression;

constexpr std::uint64_t chunk_limit = std::numeric_limits<std::uint32_t>::max();

// Copies through memcpy because header fields follow a text of arbitrary length and may be
// unaligned. The value is taken in the machine's byte order, and the caller must have made sure
// that 4 bytes exist at the offset.
std::uint32_t u32_at(byte_span bytes, std::uint64_t offset) noexcept
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Bytes the stored samples take before chunk compression: the byte runs'
// lengths times their members.
std::uint64_t raw_payload_size(const chunk_header& header)
{
    std::uint64_t total = 0;
    // Signed and starting at -1, so that a first run whose last index is 0 still counts as one
    // member.
    std::int64_t previous_last = -1;
    for (std::uint32_t k = 0; k < header.byte_runs.rows(); ++k) {
        const byte_run run = header.byte_runs[k];
        if (std::int64_t(run.last) <= previous_last) {
            continue;
        }
        // A run of length 10 up to sample 2, then one of length 4 up to sample 4, give 10 * 3 + 4
        // * 2 = 38 bytes. Testing the limit after each run keeps the sum small before the next
        // product is added.
        total += std::uint64_t(run.length) * run_members(run.last, previous_last);
        if (total > chunk_limit) {
            throw chunk_corrupted("chunk samples take more than 4 GiB");
        }
        previous_last = run.last;
    }
    return total;
}

codecs::byte_vector decode_payload(std::uint8_t compression, byte_span stored, std::uint64_t raw_size)
{
    // The size handed to the lz4 and zlib decoders is 32-bit signed, so larger sums are capped
    // instead of turning negative.
    const auto expected =
        static_cast<std::int32_t>(std::min<std::uint64_t>(raw_size, std::numeric_limits<std::int32_t>::max()));
    switch (compression) {
    case id::lz4: return codecs::lz4_decompress(stored.data(), stored.size(), expected);
    case id::zlib: return codecs::zlib_decompress(stored.data(), stored.size(), expected);
    case id::png: return std::move(codecs::png_decode(stored.data(), stored.size()).pixels);
    // JPEG is the fallthrough, which relies on check_chunk_compression having refused unknown
    // identifiers and on the caller handling the uncompressed case itself.
    default: return std::move(codecs::jpeg_decode(stored.data(), stored.size()).pixels);
    }
}

} // namespace

std::pair<std::uint32_t, std::uint32_t> items_of(const sequence_run_table& sequences, std::int32_t s) noexcept
{
    if (s < 0 || sequences.empty()) {
        return {0, 0};
    }
    const auto wanted = static_cast<std::uint32_t>(s);
    std::uint32_t lo = 0;
    std::uint32_t hi = sequences.rows();
    // Binary search for the first run whose last index is not below s. With runs (last 1, start 0,
    // count 3) and (last 4, start 6, count 2), sequence 3 ends the search at lo = 1.
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (sequences[mid].last < wanted) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == sequences.rows()) {
        return {0, 0};
    }
    const sequence_run run = sequences[lo];
    // Position of s among the run's own sequences. In the example above, 3 - (1 + 1) = 1, so the
    // first item is 6 + 1 * 2 = 8 and the range is [8, 10).
    const std::uint32_t local = lo == 0 ? wanted : wanted - (sequences[lo - 1].last + 1);
    const std::uint32_t first = run.start + local * run.count;
    return {first, first + run.count};
}

std::uint64_t sequence_count(const sequence_run_table& sequences) noexcept
{
    if (sequences.empty()) {
        return 0;
    }
    const std::uint32_t last = sequences[sequences.rows() - 1].last;
    return last == std::numeric_limits<std::uint32_t>::max() ? 0 : std::uint64_t(last) + 1;
}

void check_sequence_runs(const sequence_run_table& sequences, std::uint64_t items, std::uint64_t max_sequences)
{
    // The first item not yet covered. Requiring each run to start exactly here rules out both gaps
    // and overlaps. Runs (last 1, start 0, count 3) and (last 4, start 6, count 2) move it from 0
    // to 6 to 12, so the chunk must have 12 items.
    std::uint64_t next_item = 0;
    std::int64_t previous_last = -1;
    for (std::uint32_t j = 0; j < sequences.rows(); ++j) {
        const sequence_run run = sequences[j];
        if (std::int64_t(run.last) <= previous_last || run.start != next_item) {
            throw chunk_corrupted("chunk sequence run " + std::to_string(j) + " does not follow the one before");
        }
        next_item += std::uint64_t(run.count) * run_members(run.last, previous_last);
        if (next_item > items) {
            throw chunk_corrupted("chunk sequence runs name more than its " + std::to_string(items) + " items");
        }
        previous_last = run.last;
    }
    if (next_item != items) {
        throw chunk_corrupted("chunk sequence runs cover " + std::to_string(next_item) + " of its " +
                              std::to_string(items) + " items");
    }
    // previous_last + 1 is the number of sequences. An empty table leaves it at 0 and passes only
    // for a chunk without items.
    if (std::uint64_t(previous_last + 1) > max_sequences) {
        throw chunk_corrupted("chunk holds " + std::to_string(previous_last + 1) + " sequences, more than its " +
                              std::to_string(max_sequences) + " rows");
    }
}

// Walks the length-prefixed parts in file order and stops at the first count that is not yet
// within the prefix. With a 5-byte version text it first asks for 10 bytes; two sequence runs put
// the shape table at 6 + 4 + 24 = 34, so it asks for 42. One shape row of 3 columns leads to 54,
// and one byte run ends the header at 54 + 4 + 12 = 70.
std::uint64_t sequence_header_extent(byte_span prefix)
{
    const std::uint64_t have = prefix.size();
    if (have < 1) {
        return 1;
    }
    std::uint64_t position = 1 + std::uint64_t(prefix[0]);
    if (have < position + 4) {
        return position + 4;
    }
    position += 4 + 12 * std::uint64_t(u32_at(prefix, position));
    if (have < position + 8) {
        return position + 8;
    }
    const std::uint64_t rows = u32_at(prefix, position);
    // A table without rows takes no space whatever its column field says, though the field itself
    // is still stepped over below.
    const std::uint64_t columns = rows == 0 ? 0 : u32_at(prefix, position + 4);
    // rows and columns are below 2^32: their product times 4 fits 64 bits.
    if (columns != 0 && rows > chunk_limit / columns) {
        throw chunk_corrupted("chunk shape table of " + std::to_string(rows) + " runs of " + std::to_string(columns) +
                              " values exceeds 4 GiB");
    }
    position += 8 + 4 * rows * columns;
    if (position > chunk_limit) {
        throw chunk_corrupted("chunk header exceeds 4 GiB");
    }
    if (have < position + 4) {
        return position + 4;
    }
    position += 4 + 12 * std::uint64_t(u32_at(prefix, position));
    if (position > chunk_limit) {
        throw chunk_corrupted("chunk header exceeds 4 GiB");
    }
    return position;
}

decoded_chunk decode_sequence_chunk(const base::read_buffer& chunk, std::uint8_t chunk_compression, nd::dtype dtype,
                                    std::uint64_t max_sequences)
{
    // Comes before any parsing, so an unsupported identifier is reported as such and not as a
    // damaged header.
    check_chunk_compression(chunk_compression);
    decoded_chunk result;
    result.header = parse_sequence_header(chunk);
    const std::uint64_t p = result.header.payload_offset;
    const base::read_buffer stored = chunk.subspan(p, chunk.size());
    if (chunk_compression == id::none) {
        result.payload = stored;
        result.loaded_bytes = chunk.size();
        result.offsets = expand_byte_runs(result.header.shapes, result.header.byte_runs, p, 0, stored.size());
    } else {
        const std::uint64_t raw_size = raw_payload_size(result.header);
        result.payload = base::read_buffer::adopt(decode_payload(chunk_compression, stored.span(), raw_size));
        result.loaded_bytes = result.payload.size();
        // An image decoder yields pixels, so the offsets follow from the shapes and the dtype
        // width, checked against the pixel count in bytes. The byte runs are not used for them
        // here.
        if (chunk_compression == id::png || chunk_compression == id::jpeg) {
            result.offsets = offsets_from_shapes(result.header.shapes, nd::dtype_width(dtype), result.payload.size());
        } else {
            result.offsets =
                expand_byte_runs(result.header.shapes, result.header.byte_runs, p, 0, result.payload.size());
        }
    }
    // Comes last because the item count is asked of the result, whose offsets have only now been
    // filled in.
    check_sequence_runs(result.header.sequences, result.sample_count(), max_sequences);
    return result;
}

} // namespace chunk_format::impl
