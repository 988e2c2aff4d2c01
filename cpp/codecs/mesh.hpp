#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "icm/vector.hpp"

namespace codecs {

using vec3f = std::array<float, 3>;

// A decoded mesh. Vertices are in the stored convention: a file vertex
// (x, y, z) is kept as (y, -x, z).
struct mesh {
    icm::vector<vec3f> vertices;
    icm::vector<std::array<std::int32_t, 3>> triangles;
    icm::vector<vec3f> normals;               // one unit normal per vertex, or zero
    icm::vector<std::array<float, 4>> colors; // RGBA in [0, 1] per vertex; may be empty
    // Minimum x, y, z and maximum x, y, z of the stored vertices.
    std::array<float, 6> bounds{std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::infinity(),  -std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};

    // Appends a file-coordinate vertex in the stored convention with a zero
    // normal and widens the bounds; returns its index.
    std::int32_t add_file_vertex(float x, float y, float z);
    // Appends a triangle of existing vertices (indices below vertices.size())
    // and adds its face normal to the normals of its three vertices.
    void add_triangle(std::int32_t a, std::int32_t b, std::int32_t c);
    // Normalises the accumulated normals (zero normals stay zero).
    void finish_normals();
};

vec3f cross(const vec3f& a, const vec3f& b) noexcept;

} // namespace codecs
