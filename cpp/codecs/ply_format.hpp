#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace codecs::impl {

enum class ply_type : std::uint8_t { int8, uint8, int16, uint16, int32, uint32, float32, float64 };

enum class ply_encoding : std::uint8_t { ascii, binary_little_endian, binary_big_endian };

struct ply_property {
    std::string name;
    ply_type type = ply_type::float32; // the item type for lists
    bool is_list = false;
    ply_type count_type = ply_type::uint8;
    bool keep = false; // values are kept after parsing

    // Kept values: scalars in `values`; lists flattened into `values` with
    // list i at [offsets[i], offsets[i + 1]).
    std::vector<double> values;
    std::vector<std::size_t> offsets;
};

struct ply_element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<ply_property> properties;

    const ply_property* find(const std::string& property) const noexcept;
};

struct ply_file {
    ply_encoding encoding = ply_encoding::ascii;
    std::vector<ply_element> elements;

    const ply_element* find(const std::string& element) const noexcept;
};

// Decides which properties keep their values; the others are parsed and dropped.
using ply_keep_rule = bool (*)(const std::string& element, const std::string& property);

// Parses a PLY 1.0 file (header and data) held in memory. Throws
// std::runtime_error with a "PLY parser: ..." message for a malformed header
// and for data that is cut off or does not parse; every declared count is
// checked against the bytes left before anything is reserved.
ply_file parse_ply(const std::uint8_t* data, std::size_t size, ply_keep_rule keep);

} // namespace codecs::impl
