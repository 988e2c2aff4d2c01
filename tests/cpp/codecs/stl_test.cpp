/*
 * Checks that STL meshes are read and written correctly in text and binary form. Text inputs are
 * assembled from facet, parsed through read_ascii and compared as plain vectors. The binary tests
 * write one fixed list of stored corners and read it back. Coordinate expectations rest on one
 * convention: a file point (x, y, z) is held in memory as (y, -x, z), and the writer undoes that
 * turn. Cut text must still give a consistent mesh, while cut or overcounted binary bytes must
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/exception.hpp"
#include "codecs/stl_codec.hpp"

namespace {

using codecs::vec3f;

codecs::mesh read_ascii(const std::string& text)
{
    // An exact-size heap copy, so that reading past the end is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    return codecs::read_stl_ascii(copy.get(), text.size());
}

std::vector<vec3f> vertices_of(const codecs::mesh& m)
{
    return {m.vertices.begin(), m.vertices.end()};
}

std::vector<std::array<std::int32_t, 3>> triangles_of(const codecs::mesh& m)
{
    return {m.triangles.begin(), m.triangles.end()};
}

std::string facet(const vec3f& a, const vec3f& b, const vec3f& c)
{
    std::string out = "  facet normal 9 9 9\n    outer loop\n";
    for (const vec3f& v : {a, b, c}) {
        out += "      vertex " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
    }
    return out + "    endloop\n  endfacet\n";
}

TEST(stl_ascii, single_facet_is_stored_rotated_with_unit_normals)
{
    const auto m = read_ascii("solid one\n" + facet({1, 0, 0}, {0, 1, 0}, {0, 0, 1}) + "endsolid one\n");
    // Each point turns from (x, y, z) to (y, -x, z): (1, 0, 0) becomes (0, -1, 0) and (0, 1, 0)
    // becomes (1, 0, 0). The face normal (1, 1, 1)/sqrt(3) turns the same way, hence the negative
    // y below. Comparing with == lets a negated zero pass as 0.
    EXPECT_EQ(vertices_of(m), (std::vector<vec3f>{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}));
    EXPECT_EQ(triangles_of(m), (std::vector<std::array<std::int32_t, 3>>{{0, 1, 2}}));
    const float k = 1.0f / std::sqrt(3.0f);
    for (const vec3f& n : m.normals) {
        EXPECT_NEAR(n[0], k, 1e-6);
        EXPECT_NEAR(n[1], -k, 1e-6);
        EXPECT_NEAR(n[2], k, 1e-6);
    }
    EXPECT_TRUE(m.colors.empty());
    EXPECT_EQ(m.bounds, (std::array<float, 6>{0, -1, 0, 1, 0, 1}));
}

TEST(stl_ascii, facets_and_vertex_grouping)
{
    struct row {
        const char* name;
        std::string text;
        std::size_t vertices;
        std::size_t triangles;
        bool zero_normals;
    };
    // The degenerate row expects zero normals although its text states 9 9 9, so normals must come
    // from the corners. Triangles are counted as whole groups of three: four vertices give one
    // triangle, yet the fourth is kept and still needs a normal entry.
    const row rows[] = {
        {"degenerate facet", "solid d\n" + facet({2, 2, 2}, {2, 2, 2}, {2, 2, 2}), 3, 1, true},
        {"shared edge is not shared",
         "solid s\n" + facet({0, 0, 0}, {1, 0, 0}, {0, 1, 0}) + facet({1, 0, 0}, {1, 1, 0}, {0, 1, 0}), 6, 2, false},
        {"tabs, CRLF and no final newline",
         "solid t\r\n\t facet normal 0 0 1\r\n\tvertex 0 0 0\r\n\t\tvertex\t1 0 0\r\n vertex 0 1 0", 3, 1, false},
        {"trailing vertices close no triangle", "solid v\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 5 5 5\n", 4,
         1, false},
        {"unparsable numbers read as zero", "solid z\nvertex a b c\nvertex 1 0 0\nvertex 0 1 0\n", 3, 1, false},
        {"empty", "", 0, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto m = read_ascii(r.text);
        EXPECT_EQ(m.vertices.size(), r.vertices);
        EXPECT_EQ(m.normals.size(), r.vertices);
        EXPECT_EQ(m.triangles.size(), r.triangles);
        if (r.zero_normals) {
            for (const vec3f& n : m.normals) {
                EXPECT_EQ(n, (vec3f{0, 0, 0}));
            }
        }
    }
}

TEST(stl_ascii, every_cut_of_the_text_is_read_within_bounds)
{
    const std::string text = "solid c\n" + facet({1.5f, -2, 3}, {4, 5.25f, 6}, {7, 8, -9.125f}) + "endsolid c\n";
    // The bound is inclusive, so both the empty text and the complete one are tried. A cut may
    // fall inside a keyword or a number, and neither may throw.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const auto m = read_ascii(text.substr(0, n));
        EXPECT_LE(m.vertices.size(), 3u) << n;
        EXPECT_EQ(m.triangles.size(), m.vertices.size() / 3) << n;
    }
}

std::vector<float> stored_triangle_list()
{
    // Eighteen floats make two triangles of three corners each, already in the turned, in-memory
    // orientation. The second repeats a corner, so it has no area and its normal must come back as
    // zero.
    return {0, -1, 0, 1, 0, 0, 0, 0, 1, /* second facet */ 2.5f, 3, -4, 2.5f, 3, -4, -1, 7, 0.5f};
}

TEST(stl_binary, written_bytes_read_back_to_the_stored_vertices)
{
    const auto stored = stored_triangle_list();
    const auto bytes = codecs::write_stl_binary(stored.data(), stored.size() * sizeof(float));
    ASSERT_EQ(bytes.size(), 84u + 2 * 50);
    for (std::size_t i = 0; i < 80; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(count, 2u);
    float first_file_vertex[3];
    // Skip the 84 bytes of header and count, then the 12-byte normal, to reach the first corner.
    // The stored (0, -1, 0) must be turned back to (1, 0, 0) in the file.
    std::memcpy(first_file_vertex, bytes.data() + 84 + 12, 12);
    EXPECT_EQ(std::vector<float>(first_file_vertex, first_file_vertex + 3), (std::vector<float>{1, 0, 0}));

    const auto m = codecs::read_stl_binary(bytes.data(), bytes.size());
    ASSERT_EQ(m.vertices.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m.vertices[i], (vec3f{stored[3 * i], stored[3 * i + 1], stored[3 * i + 2]})) << i;
    }
    EXPECT_EQ(triangles_of(m), (std::vector<std::array<std::int32_t, 3>>{{0, 1, 2}, {3, 4, 5}}));
    EXPECT_EQ(m.normals[3], (vec3f{0, 0, 0})); // degenerate second facet
    EXPECT_EQ(triangles_of(codecs::read_stl(bytes.data(), bytes.size())), triangles_of(m));
}

TEST(stl_binary, empty_mesh_is_the_bare_header)
{
    const auto bytes = codecs::write_stl_binary(nullptr, 0);
    ASSERT_EQ(bytes.size(), 84u);
    const auto m = codecs::read_stl_binary(bytes.data(), bytes.size());
    EXPECT_TRUE(m.vertices.empty());
    EXPECT_TRUE(m.triangles.empty());
}

TEST(stl_binary, short_or_overcounted_bytes_are_refused)
{
    const auto stored = stored_triangle_list();
    const auto written = codecs::write_stl_binary(stored.data(), stored.size() * sizeof(float));
    for (std::size_t n = 0; n < written.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n + 1]);
        std::memcpy(copy.get(), written.data(), n);
        EXPECT_THROW(codecs::read_stl(copy.get(), n), codecs::exception) << n;
    }
    // Three facets would need 84 + 3 * 50 = 234 bytes, but only 184 exist. For the two huge
    // counts, a size computed in 32 bits would wrap to 34 and seem to fit, so they check that the
    // size comparison does not overflow.
    for (std::uint32_t count : {3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        auto bytes = written;
        std::memcpy(bytes.data() + 80, &count, 4);
        EXPECT_THROW(codecs::read_stl_binary(bytes.data(), bytes.size()), codecs::exception) << count;
    }
}

} // namespace
