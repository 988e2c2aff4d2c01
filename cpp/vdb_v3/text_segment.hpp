#pragma once

// One stored segment of the segmented inverted text index: a character trie
// of its terms and a table of posting lists. Stored bytes come from files;
// reading checks every length, and every posting list a term names must lie
// inside the table, before a search may use them.
//
// Stored segment (little-endian, lengths in bytes):
//   u64 L1, name, u64 size, u32 count, u64 L2, first text, u64 L3, second
//   text, four u64 values, u64 L4, trie section, 100 reserved bytes, u64 L5,
//   posting section (u32 n, then n u32 elements).
// Trie section: nodes breadth-first, root first, each i32 value, u8 child
// count, the child labels; then an i32 checksum (the exclusive-or of every
// value, child count, and label taken as a signed byte).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdb_v3::impl {

struct segment_header {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t count = 0;
    std::string first_text;
    std::string second_text;
    std::uint64_t values[4] = {0, 0, 0, 0};
};

// The trie, flat: breadth-first order puts the children of a node next to
// each other, so a node names its first child and their count.
class term_trie {
public:
    struct node {
        std::int32_t value = -1; // -1: no term ends here; else its posting list
        std::uint8_t label = 0;  // the byte that leads to this node
        std::uint8_t child_count = 0;
        std::uint32_t first_child = 0;
    };

    // Parses a trie section; see the file comment.
    static term_trie parse(std::span<const std::uint8_t> section);

    // The value of the node `term` spells (each ASCII capital as its small
    // letter), or -1 when no node does.
    std::int32_t find(std::string_view term) const noexcept;

    const std::vector<node>& nodes() const noexcept { return nodes_; }

private:
    std::vector<node> nodes_;
};

struct segment_data {
    segment_header header;
    term_trie terms;
    // Element v of a term with value v is its row count r, then r rows.
    std::vector<std::uint32_t> postings;

    // The rows of the term `term`, empty when it has none.
    std::span<const std::uint32_t> rows_of(std::string_view term) const noexcept;
};

// Parses and validates stored segment bytes. Missing bytes throw
// format::truncated_buffer; a trie checksum that differs throws
// vdb_v3::exception "Trie Deserialization checksum mismatch"; a term naming
// a posting list outside the table throws vdb_v3::exception.
segment_data read_segment_data(std::span<const std::uint8_t> bytes);

inline char lower_ascii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace vdb_v3::impl
