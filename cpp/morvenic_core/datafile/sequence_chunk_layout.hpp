#pragma once

#include <cstdint>
#include <utility>

#include "base/read_buffer.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/header.hpp"
#include "nd/values/dtype.hpp"

// The parts of a sequence chunk that its loaders share: finding a
// sequence's items, checking the sequence table against the items, and
// parsing and decoding a whole chunk. A sequence chunk is a plain chunk
// whose samples are items, with the sequence table after the version text.
namespace chunk_format::impl {

// The items [first, end) of sequence s; (0, 0) for a negative s or one that
// no run holds. Sequence runs are checked against the items when a chunk is
// loaded, so the result stays within the chunk's items.
std::pair<std::uint32_t, std::uint32_t> items_of(const sequence_run_table& sequences, std::int32_t s) noexcept;

// The number of sequences the table describes: its last run's last index + 1.
std::uint64_t sequence_count(const sequence_run_table& sequences) noexcept;

// Throws chunk_corrupted unless the runs' last indices increase, the runs
// cover the `items` items exactly once and in order, and they describe at
// most `max_sequences` sequences.
void check_sequence_runs(const sequence_run_table& sequences, std::uint64_t items, std::uint64_t max_sequences);

// How many leading bytes of a sequence chunk its header needs, judged from
// the bytes at hand: the payload offset once every count is within them,
// else the end of the next count to read. Throws chunk_corrupted for
// counts that would put the header past 4 GiB.
std::uint64_t sequence_header_extent(byte_span prefix);

// A whole sequence chunk, parsed and, where it is chunk-compressed, decoded
// (0 keeps the stored payload, 10 and 18 decompress it, 1 and 3 decode one
// image). Throws std::runtime_error "Unsupported chunk compression" for other
// identifiers, chunk_corrupted for tables that do not fit the bytes or
// the items, and codec errors unchanged.
decoded_chunk decode_sequence_chunk(const base::read_buffer& chunk, std::uint8_t chunk_compression, nd::dtype dtype,
                                    std::uint64_t max_sequences);

} // namespace chunk_format::impl
