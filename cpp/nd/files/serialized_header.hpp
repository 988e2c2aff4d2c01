#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bounded_read.hpp"
#include "icm/bit_vector.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"

namespace nd {

// The parsed header of a serialised array and the tables of its dynamic or
// columnar body. Filled once by parsing, then shared by every array made
// from it. Every read is bounded by the buffer (format::truncated_buffer),
// and the tables are checked against each other and against the body, so
// that elements can be located without further checks.
struct array_header {
    struct key_entry {
        std::string key;
        std::uint8_t dtype = 17;
    };

    std::vector<key_entry> keys;
    std::vector<icm::shape> shapes;
    icm::vector<std::uint64_t> offsets;
    icm::bit_vector nested;
    icm::bit_vector nulls;
    // Read position; after parse_body the start of the element data area.
    std::int64_t cursor = 0;
    // Element count of a columnar array.
    std::int64_t count = 0;
    std::uint8_t dtype = 17;
    std::uint8_t nested_flag = 0;
    std::uint8_t columnar = 0;
    std::uint8_t null_flag = 0;
    std::uint32_t version = 1;
    icm::vector<std::uint64_t> counts{1};

    // Reads the header at `cursor`: version, nested flag, dtype, the null flag
    // (versions above 2), and for dtype object the columnar flag and, when it
    // is set, the element count. `cursor` ends after the header.
    void parse_prefix(format::byte_span buffer);

    // Reads the tables of a dynamic body (or, for dtype object with the
    // columnar flag, of a columnar body) starting at `cursor`; `cursor` ends
    // at the element data area. Throws format::truncated_buffer when a table
    // does not fit the buffer or the tables do not describe the body.
    void parse_body(format::byte_span buffer);

    // Bytes of element i of the element data area (i below shapes.size()).
    [[nodiscard]] format::byte_span element_bytes(format::byte_span body, std::size_t i) const noexcept;

    // Element i is marked null (versions above 2) / stored as a nested body.
    [[nodiscard]] bool is_null_element(std::size_t i) const noexcept;
    [[nodiscard]] bool is_nested_element(std::size_t i) const noexcept;
};

// Reads the fixed fields of a serialised array at the header's read position
// into the header (array_header::parse_prefix): version, dynamic flag,
// dtype, the null flag above version 2, and for dtype object the count flag
// and the count. Fields that are not present keep their values.
void read_array_header(array_header& header, format::byte_span input);

} // namespace nd
