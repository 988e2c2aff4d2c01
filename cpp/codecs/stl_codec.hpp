#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/mesh.hpp"
#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// ASCII STL: every third "vertex" line closes a triangle; never raises, never
// reads past `size`.
mesh read_stl_ascii(const std::uint8_t* data, std::size_t size);

// Binary STL; the caller guarantees 84 + 50 * n bytes (n at offset 80).
mesh read_stl_binary(const std::uint8_t* data);

// Binary STL with the size checked: throws codecs::exception when the bytes
// are shorter than the 84-byte header or than the facets it counts.
mesh read_stl_binary(const std::uint8_t* data, std::size_t size);

// The facet count of binary STL bytes, checked as above.
std::uint32_t binary_stl_facets(const std::uint8_t* data, std::size_t size);

// Whether the bytes are exactly the 84-byte header and the facets it counts.
bool is_binary_stl_layout(const std::uint8_t* data, std::size_t size) noexcept;

// Whether the bytes are ASCII STL: they begin with "solid" and are not laid
// out as binary STL (whose free header may begin with "solid" too).
bool is_ascii_stl(const std::uint8_t* data, std::size_t size) noexcept;

// STL bytes of either form, told apart by is_ascii_stl (binary size checked
// as above).
mesh read_stl(const std::uint8_t* data, std::size_t size);

// Binary STL of a flat list of stored vertices, three per facet (36 bytes per
// facet, facet count byte_count / 36).
byte_vector write_stl_binary(const float* triangle_vertices, std::size_t byte_count);

} // namespace codecs
