#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

// Checks that PLY or STL bytes hold every vertex, face and facet their
// header or syntax promises, and at least one: a PLY whose elements are cut
// short or that has no vertex, a binary STL shorter than its facet count or
// without facets, an ASCII STL without a closing "endsolid" line, with a
// facet of other than three vertices or without facets. Throws
// codecs::exception whose text says what is missing, and
// codecs::ply_face_outside_vertices for a PLY face naming a vertex the file
// does not hold. The readers themselves
// never raise; this is for samples before they are stored.
void check_mesh_complete(const std::uint8_t* data, std::size_t size);

} // namespace codecs
