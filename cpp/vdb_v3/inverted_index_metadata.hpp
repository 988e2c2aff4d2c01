#pragma once

// The segment list of a stored inverted text index: one record per segment,
// read from the index's metadata document, and the choice of the segments a
// query's terms may touch, made from the records' bloom filters alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "icm/vector.hpp"

namespace vdb_v3::impl {

struct inverted_index_metadata {
    std::string segment_name;
    std::uint64_t size = 0;
    std::int32_t num_records = 0;
    std::uint64_t start_rowid = 0;
    std::uint64_t end_rowid = 0;
    // One byte (0 or 1) per filter bit; empty: the segment has no usable filter.
    std::vector<std::uint8_t> bloom_bits;
    std::uint64_t bloom_hash_count = 0;
};

using inverted_segment_list = icm::vector<inverted_index_metadata>;

// Reads the metadata document: a JSON object whose member values are segment
// objects (member names ignored) or an array of them; any other top-level
// value is an empty list. Each segment object needs "segment_name", "size",
// "num_records", "start_rowid", "end_rowid" and "bloom". Malformed text or a
// member of the wrong kind throws vdb_v3::exception with the JSON library's
// text; nothing partial is returned. A "bloom" whose byte count disagrees
// with its own bit count leaves the record without a filter.
inverted_segment_list parse_inverted_index_metadata(const char* data, std::size_t length);

// The stored filter bytes of `bits` and `hash_count`: u64 n, u64 k, the bits
// packed least significant first.
std::vector<std::uint8_t> pack_bloom(std::span<const std::uint8_t> bits, std::uint64_t hash_count);

// MurmurHash3, x86 32-bit variant.
std::uint32_t murmur3_x86_32(const void* data, std::uint32_t length, std::uint32_t seed) noexcept;

// Whether the record's filter may hold `term` (already lower-cased): always
// without a usable filter (absent, or stored with a length that disagrees
// with its bit count) and with k = 0; otherwise all k probes of MurmurHash3
// (x86 32-bit, seeds 0 to k - 1, modulo the bit count) are set.
bool bloom_may_hold(const inverted_index_metadata& record, std::string_view term) noexcept;

// The names of the records, in list order and each once, whose filter may
// hold at least one of `terms`. The terms are lower-cased here (ASCII only);
// an empty term list selects nothing.
icm::vector<std::string> select_segments(std::span<const inverted_index_metadata> list,
                                         std::span<const std::string> terms);

} // namespace vdb_v3::impl
