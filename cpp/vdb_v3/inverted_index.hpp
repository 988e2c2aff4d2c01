#pragma once

// The segmented inverted text index of former-format text tensors: stored
// segments, each with a bloom filter over its terms in the segment's
// metadata, answering which rows hold the words of a query. It never changes
// after creation, so any number of threads may search it at once.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/roaring.hpp"
#include "vdb_v3/text_segment.hpp"

namespace vdb_v3::impl {

struct inverted_index_metadata {
    std::string segment_name;
    std::uint64_t size = 0;
    std::int32_t num_records = 0;
    std::uint64_t start_rowid = 0;
    std::uint64_t end_rowid = 0;
    // One byte (0 or 1) per filter bit; empty = no filter.
    std::vector<std::uint8_t> bloom;
    std::uint64_t hash_count = 0;
};

struct inverted_segment {
    std::string name;
    segment_data data;
};

inverted_segment load_segment(std::string name, const base::read_buffer& buffer);

// MurmurHash3, x86 32-bit variant.
std::uint32_t murmur3_x86_32(const void* data, std::uint32_t length, std::uint32_t seed) noexcept;

class inverted_index {
public:
    // Index kind 1 only; any other throws vdb_v3::invalid_operation. A later
    // metadata entry of a name replaces an earlier one. Every segment is
    // read and validated here.
    inverted_index(const std::vector<std::pair<std::string, base::read_buffer>>& segments, std::int32_t index_kind,
                   const std::vector<inverted_index_metadata>& metadata);

    // u64 length, the metadata document as compact JSON, u64 count of
    // pending segment names, each name followed by a newline.
    std::string serialize() const;

    // One row set per token list: the rows of every whitespace-separated
    // word of the list's first string, over all segments whose bloom filter
    // admits the word. A segment without metadata fails the whole search
    // with vdb_v3::exception "Segment metadata not found: <name>".
    std::vector<icm::roaring> search(const std::vector<std::vector<std::string>>& token_lists) const;

    bool has_segments() const noexcept { return !segments_.empty(); }

private:
    static constexpr std::uint32_t bloom_filter_size = 100000;
    static constexpr std::uint32_t segment_size = 26214400;

    std::unordered_map<std::string, inverted_index_metadata> metadata_;
    std::vector<inverted_segment> segments_;
    std::vector<std::string> pending_segment_names_;
};

// Splits at ASCII whitespace and lowers ASCII capitals.
std::vector<std::string> text_tokens(std::string_view text);

} // namespace vdb_v3::impl
