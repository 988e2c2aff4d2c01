/*
 * Builds a mesh step by step: vertices are turned into the stored axes, triangles add their face
 * normals to their corners, and finish_normals scales the sums to unit length. Vertices must come
 * before the triangles that name them, and finish_normals after the last triangle.
 */
#include "codecs/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace codecs {

vec3f cross(const vec3f& a, const vec3f& b) noexcept
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::int32_t mesh::add_file_vertex(float x, float y, float z)
{
    // This is a quarter turn about z, not a mirroring, so triangles keep their winding. File
    // vertex (1, 2, 3) becomes (2, -1, 3).
    const vec3f stored{y, -x, z};
    for (std::size_t k = 0; k < 3; ++k) {
        bounds[k] = std::min(bounds[k], stored[k]);
        bounds[k + 3] = std::max(bounds[k + 3], stored[k]);
    }
    vertices.push_back(stored);
    normals.push_back({0.f, 0.f, 0.f});
    return static_cast<std::int32_t>(vertices.size() - 1);
}

void mesh::add_triangle(std::int32_t a, std::int32_t b, std::int32_t c)
{
    triangles.push_back({a, b, c});
    const vec3f& va = vertices[static_cast<std::size_t>(a)];
    const vec3f& vb = vertices[static_cast<std::size_t>(b)];
    const vec3f& vc = vertices[static_cast<std::size_t>(c)];
    // The product is left unscaled: its length is twice the triangle's area, so larger triangles
    // weigh more in a vertex normal.
    const vec3f face =
        cross({vb[0] - va[0], vb[1] - va[1], vb[2] - va[2]}, {vc[0] - va[0], vc[1] - va[1], vc[2] - va[2]});
    for (const std::int32_t index : {a, b, c}) {
        vec3f& n = normals[static_cast<std::size_t>(index)];
        for (std::size_t k = 0; k < 3; ++k) {
            n[k] += face[k];
        }
    }
}

void mesh::finish_normals()
{
    for (vec3f& n : normals) {
        const float length_squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (length_squared > 0.f) {
            const float length = std::sqrt(length_squared);
            for (float& value : n) {
                value /= length;
            }
        }
    }
}

} // namespace codecs
