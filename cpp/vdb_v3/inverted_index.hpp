#pragma once

// The segmented inverted text index of former-format text tensors: stored
// segments, each with a bloom filter over its terms in the segment's
// metadata, answering which rows hold the words of a query. The metadata
// table is fixed when the index is built; segments may be appended later,
// and searches running meanwhile see the segments held when they started.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/roaring.hpp"
#include "vdb_v3/inverted_index_metadata.hpp"
#include "vdb_v3/text_segment.hpp"

namespace vdb_v3::impl {

struct inverted_segment {
    std::string name;
    segment_data data;
};

inverted_segment load_segment(std::string name, const base::read_buffer& buffer);

using named_segment = std::pair<std::string, base::read_buffer>;

class inverted_index {
public:
    // Index kind 1 only; any other throws vdb_v3::invalid_operation. A later
    // metadata entry of a name replaces an earlier one. Every segment is
    // read and validated here.
    inverted_index(const std::vector<named_segment>& segments, std::int32_t index_kind,
                   const std::vector<inverted_index_metadata>& metadata);

    // u64 length, the metadata document as compact JSON, u64 count of
    // pending segment names, each name followed by a newline.
    std::string serialize() const;

    // One row set per token list: the rows of every whitespace-separated
    // word of the list's first string, over all segments whose bloom filter
    // admits the word. A segment without metadata fails the whole search
    // with vdb_v3::exception "Segment metadata not found: <name>".
    std::vector<icm::roaring> search(const std::vector<std::vector<std::string>>& token_lists) const;

    // Reads and appends the segments in order; those read before one that
    // fails stay. The metadata table does not change.
    void add_segments(std::span<const named_segment> segments);

    bool has_segments() const;
    // The names of the segments held, in the order they were added.
    std::vector<std::string> segment_names() const;
    // The metadata table's records, in the table's own order.
    inverted_segment_list metadata_list() const;

private:
    using segment_snapshot = std::shared_ptr<const std::vector<std::shared_ptr<const inverted_segment>>>;

    segment_snapshot segments() const;

    static constexpr std::uint32_t bloom_filter_size = 100000;
    static constexpr std::uint32_t segment_size = 26214400;

    std::unordered_map<std::string, inverted_index_metadata> metadata_;
    // Appending replaces the snapshot; a search keeps the one it took.
    mutable std::mutex segments_mutex_;
    segment_snapshot segments_;
    std::vector<std::string> pending_segment_names_;
};

// Splits at ASCII whitespace and lowers ASCII capitals.
std::vector<std::string> text_tokens(std::string_view text);

} // namespace vdb_v3::impl
