#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/mesh.hpp"

namespace codecs {

// PLY 1.0 in ascii, binary_little_endian or binary_big_endian. Malformed input
// gives the empty mesh; never raises.
mesh read_ply(const std::uint8_t* data, std::size_t size);

// The same, but malformed input, a header line it does not know and data
// cut short throw codecs::exception with a "PLY parser: ..." text.
mesh read_ply_checked(const std::uint8_t* data, std::size_t size);

// The same, and a face naming a vertex the file does not hold (negative, or
// not below the vertex count) throws codecs::ply_face_outside_vertices
// instead of losing its triangles.
mesh read_ply_strict(const std::uint8_t* data, std::size_t size);

} // namespace codecs
