/*
 * Checks the conversion of mesh dictionaries to binary STL and of STL and PLY bytes back to
 * dictionaries. The helpers rows and mesh_dict build the input arrays and entries, and the tests
 * compare shapes, dtypes, values and exact error texts. Many expected sizes rest on the binary STL
 * layout: 84 bytes of header and count, then 50 per triangle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/mesh_dict.hpp"
#include "codecs/ply_reader.hpp"
#include "codecs/stl_codec.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using codecs::vec3f;

template <typename T>
nd::array rows(std::vector<T> values, std::int64_t width)
{
    // The number of values should be a multiple of width, which must not be 0. An empty list gives
    // the shape (0, width), used below for a mesh without triangles.
    const auto count = static_cast<std::int64_t>(values.size()) / width;
    return nd::impl::make_vector_array_with_shape(icm::vector<T>(values.begin(), values.end()),
                                                  icm::shape{count, width});
}

nd::dict mesh_dict(nd::array vertices, nd::array triangles)
{
    nd::dict::byte_ordered_map entries;
    entries.emplace("vertices", std::move(vertices));
    entries.emplace("triangles", std::move(triangles));
    entries.emplace("normals", rows<double>({1, 2, 3}, 3)); // ignored, whatever its dtype
    return nd::dict(std::move(entries));
}

const std::vector<float> tetra_vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
// Three triangles that share the four vertices above, so the valid indices are 0 to 3.
const std::vector<std::int32_t> tetra_triangles = {0, 2, 1, 0, 1, 3, 3, 2, 0};

nd::array sample_bytes(const codecs::byte_vector& bytes)
{
    return nd::impl::make_vector_array(icm::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<float> floats_of(const nd::array& a)
{
    // The array must be float32 to be viewed this way. The values are copied out, so the result
    // does not depend on the array staying alive.
    const auto span = a.typed_data<float>();
    return {span.begin(), span.end()};
}

TEST(mesh_dict, stl_round_trip_gives_fresh_vertices_per_triangle)
{
    const auto stl = codecs::mesh_dict_to_stl(mesh_dict(rows(tetra_vertices, 3), rows(tetra_triangles, 3)));
    ASSERT_EQ(stl.size(), 84u + 3 * 50);
    const nd::array decoded = chunk_format::impl::stl_to_mesh_dict(nd::impl::make_vector_array(base::read_buffer(stl)));
    const nd::dict d = decoded.value<nd::dict>(0);
    EXPECT_FALSE(d.contains("colors"));
    // STL has no shared vertices: three triangles come back as nine rows, although four vertices
    // went in.
    EXPECT_EQ(d.at("vertices").shape(), (icm::shape{9, 3}));
    std::vector<float> expected;
    for (std::int32_t corner : tetra_triangles) {
        // Vertex i occupies floats 3i to 3i + 2, so corner 2 adds floats 6 to 8, which are 0 1 0.
        expected.insert(expected.end(), tetra_vertices.begin() + 3 * corner, tetra_vertices.begin() + 3 * corner + 3);
    }
    // Exact comparison is right here, since STL stores 32-bit floats and nothing is rounded.
    EXPECT_EQ(floats_of(d.at("vertices")), expected);
    EXPECT_EQ(d.at("triangles").dtype(), nd::dtype::int32);
    EXPECT_EQ(d.at("triangles").shape(), (icm::shape{3, 3}));
    // Normals come back one per vertex, not one per triangle.
    EXPECT_EQ(d.at("normals").shape(), (icm::shape{9, 3}));
}

TEST(mesh_dict, mesh_without_triangles_is_a_bare_header)
{
    const auto stl = codecs::mesh_dict_to_stl(mesh_dict(rows(tetra_vertices, 3), rows<std::int32_t>({}, 3)));
    // The four vertices are not written, because STL holds vertices just as corners of triangles.
    // What remains is the 80-byte header and a count of 0.
    ASSERT_EQ(stl.size(), 84u);
    const nd::dict d =
        chunk_format::impl::stl_to_mesh_dict(nd::impl::make_vector_array(base::read_buffer(stl))).value<nd::dict>(0);
    // The entries are still present in an empty mesh and keep their width of 3, so readers need no
    // special case for missing keys.
    for (const char* key : {"vertices", "triangles", "normals"}) {
        EXPECT_EQ(d.at(key).shape(), (icm::shape{0, 3})) << key;
    }
}

TEST(mesh_dict, wrong_entries_are_refused)
{
    struct row {
        const char* name;
        nd::dict dict;
        const char* message;
    };
    nd::dict::byte_ordered_map no_triangles;
    no_triangles.emplace("vertices", rows(tetra_vertices, 3));
    // Each row breaks one rule, and its message is compared in full. The index range is half open:
    // with V = 4 vertices, 3 is the last valid index and 4 is refused.
    const row rows_table[] = {
        {"float64 vertices", mesh_dict(rows<double>({0, 0, 0}, 3), rows(tetra_triangles, 3)),
         "vertices must be float32, got float64"},
        {"int64 triangles", mesh_dict(rows(tetra_vertices, 3), rows<std::int64_t>({0, 1, 2}, 3)),
         "triangles must be int32, got int64"},
        {"flat vertices", mesh_dict(rows(tetra_vertices, 12), rows(tetra_triangles, 3)),
         "vertices must have shape (N, 3), got (1, 12)"},
        {"index equal to V", mesh_dict(rows(tetra_vertices, 3), rows<std::int32_t>({0, 1, 4}, 3)),
         "triangles index 4 is outside [0, 4)"},
        {"negative index", mesh_dict(rows(tetra_vertices, 3), rows<std::int32_t>({-1, 1, 2}, 3)),
         "triangles index -1 is outside [0, 4)"},
        {"missing triangles", nd::dict(std::move(no_triangles)), "triangles entry is missing"},
    };
    for (const row& r : rows_table) {
        try {
            codecs::mesh_dict_to_stl(r.dict);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const codecs::mesh_dict_type_error& e) {
            EXPECT_STREQ(e.what(), r.message) << r.name;
        }
    }
    try {
        // A default-constructed array is null and gives a different error type from the wrong
        // entries above.
        codecs::mesh_dict_to_stl(mesh_dict(nd::array(), rows(tetra_triangles, 3)));
        ADD_FAILURE() << "null vertices: no error";
    } catch (const nd::invalid_operation& e) {
        // The expected text is taken from an exception built the same way, so the test holds
        // whatever the class does with its argument.
        EXPECT_STREQ(e.what(), nd::invalid_operation("Null array").what());
    }
}

TEST(mesh_dict, arrays_of_dictionaries_become_one_sample_each)
{
    icm::vector<nd::dict> dicts;
    dicts.push_back(mesh_dict(rows(tetra_vertices, 3), rows(tetra_triangles, 3)));
    // A single triangle here gives the two samples different sizes, 234 and 134 bytes, so swapped
    // or merged samples would be noticed.
    dicts.push_back(mesh_dict(rows(tetra_vertices, 3), rows<std::int32_t>({1, 2, 3}, 3)));
    const nd::array input = nd::impl::make_vector_array(std::move(dicts));
    const auto buffers = codecs::mesh_dicts_to_stl_buffers(input);
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].size(), 84u + 150);
    EXPECT_EQ(buffers[1].size(), 84u + 50);
    // The same input is converted a second time, now to an array of samples, whose second entry
    // must match the second buffer byte for byte.
    const nd::array samples = codecs::mesh_dicts_to_stl(input);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].dtype(), nd::dtype::uint8);
    EXPECT_EQ(samples[1].shape(), (icm::shape{134}));
    EXPECT_EQ(std::memcmp(samples[1].data().data(), buffers[1].data(), 134), 0);
}

TEST(mesh_dict, ply_colours_become_an_rgba_entry)
{
    const std::string ply = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                            "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                            "end_header\n0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 0 0 0 255\n";
    const nd::array bytes = nd::impl::make_vector_array(icm::vector<std::uint8_t>(ply.begin(), ply.end()));
    const nd::dict d = chunk_format::impl::ply_to_mesh_dict(bytes).value<nd::dict>(0);
    ASSERT_TRUE(d.contains("colors"));
    EXPECT_EQ(d.at("colors").shape(), (icm::shape{3, 4}));
    // Colour bytes are scaled so that 255 becomes 1, and an alpha of 1 is added because the file
    // has none.
    EXPECT_EQ(floats_of(d.at("colors")), (std::vector<float>{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}));
    // The reader turns the axes, so x and y become y and -x: the file's (1, 0, 0) is returned as
    // (0, -1, 0), and (0, 1, 0) as (1, 0, 0).
    EXPECT_EQ(floats_of(d.at("vertices")), (std::vector<float>{0, 0, 0, 0, -1, 0, 1, 0, 0}));

    // A PLY whose vertices have just a double x yields an empty mesh here and no exception.
    const std::string broken = "ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nend_header\n1\n";
    const nd::dict empty = chunk_format::impl::ply_to_mesh_dict(
                               nd::impl::make_vector_array(icm::vector<std::uint8_t>(broken.begin(), broken.end())))
                               .value<nd::dict>(0);
    EXPECT_FALSE(empty.contains("colors"));
    EXPECT_EQ(empty.at("vertices").shape(), (icm::shape{0, 3}));
}

TEST(mesh_dict, short_binary_stl_samples_are_refused)
{
    const auto stored = std::vector<float>(9, 1.0f);
    // The second argument counts bytes: nine floats, or one triangle, take 36.
    auto stl = codecs::write_stl_binary(stored.data(), 36);
    // The lengths cover an empty sample, one byte less than header and count, and one byte less
    // than the full 134.
    for (std::size_t n : {0u, 4u, 83u, 84u + 49u}) {
        codecs::byte_vector cut(stl.begin(), stl.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(chunk_format::impl::stl_to_mesh_dict(sample_bytes(cut)), codecs::exception) << n;
    }
    // A null array is reported as an invalid operation, not as a sample that is too short.
    EXPECT_THROW(chunk_format::impl::stl_to_mesh_dict(nd::array()), nd::invalid_operation);
}

} // namespace
