#pragma once

// Test-only: the inverted text index a former-format text tensor stores
// beside its data, written from the layout's own definitions: one segment
// object per range of rows (a term trie and posting lists), and one metadata
// document listing every segment with its row range and bloom filter.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace former_text_index_writer {

// Lower-cased whitespace-separated words of a text.
std::vector<std::string> words_of(const std::string& text);

using term_rows = std::map<std::string, std::vector<std::uint32_t>>;

// The posting table of `postings`, term after term in term order: the row
// count, then the rows.
std::vector<std::uint32_t> posting_table(const term_rows& postings);

// The trie section of `postings`: nodes breadth-first, root first (value,
// child count, child labels), then the exclusive-or of every value, count
// and label (as a signed byte). A term's value is where its list starts in
// posting_table(postings).
std::string trie_section(const term_rows& postings);

// The fields a segment stores before its trie.
struct segment_header {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t count = 0;
    std::string first_text;
    std::string second_text;
    std::array<std::uint64_t, 4> values{};
};

// A segment's stored bytes: the header, `trie` as a counted text, 100
// reserved bytes of `reserved`, then the table's byte length, its element
// count and its elements.
std::string segment_bytes(const segment_header& header, const std::string& trie,
                          const std::vector<std::uint32_t>& table, char reserved = '\0');

// The stored bytes of a segment named `name` holding `postings` (term ->
// rows), its other header fields zero.
std::string segment_bytes(const std::string& name, const term_rows& postings);

// The stored bloom bytes of a filter of `bits` bits and `k` probes holding
// `terms`: u64 bit count, u64 k, the bits packed least significant first.
std::vector<std::uint8_t> bloom_bytes(const std::vector<std::string>& terms, std::uint64_t bits, std::uint64_t k);

struct segment_record {
    std::string name;
    std::uint64_t start_row = 0;
    std::uint64_t end_row = 0;
    std::int32_t records = 0;
    std::vector<std::uint8_t> bloom;
};

// The metadata document in the object form, members keyed by segment name.
std::string metadata_document(const std::vector<segment_record>& records);

// A text tensor's "tensor_meta.json" listing `inverted_ids` as inverted
// indexes and `hnsw_ids` as graph indexes.
std::string text_tensor_meta(std::int64_t length, const std::vector<std::string>& inverted_ids,
                             const std::vector<std::string>& hnsw_ids = {});

// A stored index over `texts` in segments of `rows_per_segment` rows, named
// "seg0", "seg1", …: the segment objects by name and their records.
struct written_index {
    std::map<std::string, std::string> segments;
    std::vector<segment_record> records;
};
written_index index_of(const std::vector<std::string>& texts, std::uint64_t rows_per_segment,
                       std::uint64_t bloom_bits = 4096, std::uint64_t k = 3);

} // namespace former_text_index_writer
