/*
 * Exercises the PLY reader on files assembled in memory. ply_writer puts the same typed values
 * into three encodings, and colored_square builds the main sample with it; points writes small
 * ASCII files to which a case appends its own elements. read passes the bytes to read_ply, which
 * is expected to answer a malformed file with an empty mesh, not an exception. Geometry,
 * triangulation and refusals come first, then colored_square is cut or altered byte by byte to
 * check that indices stay within the vertex list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/ply_reader.hpp"

namespace {

using codecs::vec3f;
using triangle = std::array<std::int32_t, 3>;

// The enumerators index the format names in ply_writer's constructor, so both lists must keep the
// same order.
enum class encoding { ascii, little, big };

// A PLY file written per the format from typed columns.
struct ply_writer {
    encoding format = encoding::ascii;
    // Header and body grow separately, so declarations and values may be added in any
    // interleaving; text() joins them around the end_header line.
    std::string header;
    std::string body;

    explicit ply_writer(encoding f) : format(f)
    {
        const char* names[] = {"ascii", "binary_little_endian", "binary_big_endian"};
        header = std::string("ply\nformat ") + names[static_cast<int>(f)] + " 1.0\ncomment made in a test\n";
    }

    void line(const std::string& text) { header += text + "\n"; }

    template <typename T>
    void value(T v)
    {
        // In text form a one-byte value is written as a number, 255 as three digits. Floats get
        // six decimals, so 0.5 becomes 0.500000, which is exact for the sample values used here.
        if (format == encoding::ascii) {
            if constexpr (sizeof(T) == 1) {
                body += std::to_string(static_cast<int>(v)) + " ";
            } else {
                body += std::to_string(v) + " ";
            }
            return;
        }
        // Binary values have no separators and take the size of T, so the argument type must match
        // the declared property: a uchar needs std::uint8_t, as a plain int would add four bytes.
        // On a little-endian host only the big encoding needs reversing.
        auto raw = std::bit_cast<std::array<char, sizeof(T)>>(v);
        if (format == encoding::big) {
            std::reverse(raw.begin(), raw.end());
        }
        body.append(raw.data(), raw.size());
    }

    // A newline ends an item in ASCII; in binary an extra byte would shift everything after it.
    void end_item()
    {
        if (format == encoding::ascii) {
            body += "\n";
        }
    }

    std::string text() const { return header + "end_header\n" + body; }
};

codecs::mesh read(const std::string& file)
{
    // An exact-size heap copy, so that reading past the end is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[file.size() + 1]);
    std::memcpy(copy.get(), file.data(), file.size());
    return codecs::read_ply(copy.get(), file.size());
}

// Copies into a plain vector so that results compare directly with lists written in braces.
std::vector<triangle> triangles_of(const codecs::mesh& m)
{
    return {m.triangles.begin(), m.triangles.end()};
}

// The first four corners lie in z = 0 and run counterclockwise seen from +z. No face names the
// fifth, which shows that an unused vertex counts in the bounds but gets a zero normal.
const std::vector<vec3f> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 2}};

// Five vertices with colours, a triangle and a quad; the last vertex is unused.
std::string colored_square(encoding f, bool alpha)
{
    ply_writer w(f);
    w.line("element vertex 5");
    w.line("property float x");
    w.line("property float y");
    w.line("property float z");
    w.line("property float nx"); // stored normals are never read
    w.line("property uchar red");
    w.line("property uchar green");
    w.line("property uchar blue");
    if (alpha) {
        w.line("property uchar alpha");
    }
    w.line("element face 2");
    w.line("property list uchar int vertex_indices");
    // Values must follow the property lines one for one. Green is 51 * i, from 0 to 204, so it
    // fits a byte and tells the vertices apart.
    for (std::size_t i = 0; i < square.size(); ++i) {
        w.value(square[i][0]);
        w.value(square[i][1]);
        w.value(square[i][2]);
        w.value(9.0f);
        w.value(static_cast<std::uint8_t>(255));
        w.value(static_cast<std::uint8_t>(51 * i));
        w.value(static_cast<std::uint8_t>(0));
        if (alpha) {
            w.value(static_cast<std::uint8_t>(102));
        }
        w.end_item();
    }
    // A face is a uchar count followed by that many int indices, as the list property declares.
    w.value(std::uint8_t{3});
    for (std::int32_t index : {0, 1, 2}) {
        w.value(index);
    }
    w.end_item();
    w.value(std::uint8_t{4});
    for (std::int32_t index : {0, 1, 2, 3}) {
        w.value(index);
    }
    w.end_item();
    return w.text();
}

TEST(ply_read, every_encoding_gives_the_same_mesh)
{
    for (encoding f : {encoding::ascii, encoding::little, encoding::big}) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(testing::Message() << "encoding " << static_cast<int>(f) << " alpha " << alpha);
            const auto m = read(colored_square(f, alpha));
            ASSERT_EQ(m.vertices.size(), 5u);
            for (std::size_t i = 0; i < square.size(); ++i) {
                // The reader maps (x, y, z) to (y, -x, z), so (1, 0, 0) becomes (0, -1, 0). This
                // is a quarter turn about z, which keeps the winding of the faces.
                EXPECT_EQ(m.vertices[i], (vec3f{square[i][1], -square[i][0], square[i][2]})) << i;
            }
            // The triangle passes through unchanged, and the quad 0 1 2 3 splits into a fan around
            // its first index.
            EXPECT_EQ(triangles_of(m), (std::vector<triangle>{{0, 1, 2}, {0, 1, 2}, {0, 2, 3}}));
            ASSERT_EQ(m.colors.size(), 5u);
            // Colour bytes are divided by 255: vertex 2 has green 51 * 2 = 102. Without an alpha
            // property the vertex is opaque, 1.0.
            EXPECT_EQ(m.colors[2], (std::array<float, 4>{1.0f, 102 / 255.0f, 0.0f, alpha ? 102 / 255.0f : 1.0f}));
            // Flat in the file's z = 0 plane: the stored normals point along +z.
            EXPECT_NEAR(m.normals[0][2], 1.0f, 1e-6);
            EXPECT_EQ(m.normals[4], (vec3f{0, 0, 0}));
            // Minimum then maximum, after the axis mapping: x spans 0 to 1, y spans -1 to 0, and
            // the unused vertex lifts z to 2.
            EXPECT_EQ(m.bounds, (std::array<float, 6>{0, -1, 0, 1, 0, 2}));
        }
    }
}

// Vertices only (float x y z), then whatever the case appends to the header and body.
std::string points(std::size_t count, const std::string& extra_header = "", const std::string& extra_body = "",
                   const std::string& x_type = "float")
{
    // x_type changes the declaration of x but not the values. extra_header follows the vertex
    // properties, so it has to open with an element line, or its properties would belong to the
    // vertices.
    std::string out = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(count) + "\nproperty " + x_type +
                      " x\nproperty float y\nproperty float z\n" + extra_header + "end_header\n";
    // Vertex i is (i, i * i % 5, i % 2), so vertex 3 is written as 3 4 1.
    for (std::size_t i = 0; i < count; ++i) {
        out += std::to_string(i) + " " + std::to_string(i * i % 5) + " " + std::to_string(i % 2) + "\n";
    }
    return out + extra_body;
}

TEST(ply_read, faces_and_their_triangulation)
{
    struct row {
        const char* name;
        std::string file;
        std::vector<triangle> triangles;
        std::size_t colours;
    };
    // Consecutive triples are used only when no face element exists; a face element without usable
    // lists gives no triangles. With 4 vertices, the face 0 1 2 4 keeps (0, 1, 2) and loses (0, 2,
    // 4), because index 4 is out of range, and the face -1 0 1 is dropped. In the edge case, the
    // second item's list has length 0 and must still be stepped over correctly.
    const row rows[] = {
        {"no face element: consecutive triples", points(7), {{0, 1, 2}, {3, 4, 5}}, 0},
        {"quad",
         points(4, "element face 1\nproperty list uchar int vertex_indices\n", "4 0 1 2 3\n"),
         {{0, 1, 2}, {0, 2, 3}},
         0},
        {"pentagon fan",
         points(5, "element face 1\nproperty list uchar int vertex_indices\n", "5 0 1 2 3 4\n"),
         {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
         0},
        {"index equal to V drops only its triangles",
         points(4, "element face 2\nproperty list uchar int vertex_indices\n", "4 0 1 2 4\n3 -1 0 1\n"),
         {{0, 1, 2}},
         0},
        {"vertex_index spelling, short items",
         points(3, "element face 1\nproperty list uchar short vertex_index\n", "3 2 1 0\n"),
         {{2, 1, 0}},
         0},
        {"unsigned index lists",
         points(3, "element face 1\nproperty list ushort uint vertex_indices\n", "3 0 1 2\n"),
         {{0, 1, 2}},
         0},
        {"faces of fewer than three indices",
         points(3, "element face 2\nproperty list uchar int vertex_indices\n", "2 0 1\n0\n"),
         {},
         0},
        {"face element without index lists", points(3, "element face 1\nproperty int flags\n", "7\n"), {}, 0},
        {"other elements are skipped",
         points(3, "element edge 2\nproperty int a\nproperty list uchar float w\nobj_info x\n", "1 2 0.5 0.25\n3 0\n"),
         {{0, 1, 2}},
         0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto m = read(r.file);
        EXPECT_EQ(triangles_of(m), r.triangles);
        EXPECT_EQ(m.colors.size(), r.colours);
    }
    // Seven vertices make two triples, which leaves vertex 6 without a triangle and so without a
    // normal.
    const auto seven = read(points(7));
    EXPECT_EQ(seven.normals[6], (vec3f{0, 0, 0}));
}

TEST(ply_read, malformed_files_give_the_empty_mesh)
{
    struct row {
        const char* name;
        std::string file;
    };
    // The cases break the magic, the header grammar, the property types or the data. Cutting four
    // characters from points(3) leaves its last vertex with only x. The count of 4000000000 has no
    // data behind it, so it must be refused without reserving space for it, and a list length of
    // 200 is followed by just two indices.
    const row rows[] = {
        {"not ply", "plx\nformat ascii 1.0\nend_header\n"},
        {"empty", ""},
        {"bad format", "ply\nformat utf8 1.0\nelement vertex 0\nproperty float x\nend_header\n"},
        {"version 2", "ply\nformat ascii 2.0\nelement vertex 0\nproperty float x\nend_header\n"},
        {"unknown header line", "ply\nformat ascii 1.0\nbanana\nend_header\n"},
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"},
        {"unknown property type", points(1, "element face 1\nproperty list uchar int128 vertex_indices\n", "1 0\n")},
        {"double x", points(3, "", "", "double")},
        {"missing z", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n"},
        {"too few values", points(3).substr(0, points(3).size() - 4)},
        {"bad number", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                       "property float z\nend_header\n1 zz 3\n"},
        {"uchar out of range", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                               "property float z\nproperty uchar red\nend_header\n1 2 3 300\n"},
        {"colour declared int", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                                "property float z\nproperty int red\nproperty int green\nproperty int blue\n"
                                "end_header\n1 2 3 4 5 6\n"},
        {"vertex count beyond the data", "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\n"
                                         "property float x\nproperty float y\nproperty float z\nend_header\n"},
        {"count beyond 64 bits", "ply\nformat ascii 1.0\nelement vertex 99999999999999999999\n"
                                 "property float x\nend_header\n"},
        {"list longer than the data",
         points(3, "element face 1\nproperty list uchar int vertex_indices\n", "200 0 1\n")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // An exception would fail the test, since bad input is reported through the result. All
        // four arrays must be empty, so that no half-read mesh gets out.
        const auto m = read(r.file);
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.triangles.empty());
        EXPECT_TRUE(m.normals.empty());
        EXPECT_TRUE(m.colors.empty());
    }
    EXPECT_EQ(read(points(3)).vertices.size(), 3u); // the control file the cuts start from
}

TEST(ply_read, huge_counts_of_empty_elements_cost_nothing)
{
    // The count is 2^64 - 1, but the element has no properties and its items take no bytes.
    // Looping over them would not end in practical time, so they must be passed over at once. With
    // no faces, the three vertices form one triangle.
    const auto m = read(points(3, "element nothing 18446744073709551615\n"));
    EXPECT_EQ(m.triangles.size(), 1u);
}

// Every cut of a binary file inside its data is refused; every cut of any
// encoding is read within bounds.
TEST(ply_read, truncated_files_are_read_within_bounds)
{
    for (encoding f : {encoding::ascii, encoding::little, encoding::big}) {
        const std::string file = colored_square(f, true);
        // 11 is the length of the searched text with its newline, so data_start is the first byte
        // after the header.
        const std::size_t data_start = file.find("end_header\n") + 11;
        for (std::size_t n = 0; n < file.size(); ++n) {
            const auto m = read(file.substr(0, n));
            // An ASCII file cut inside its data may still parse, for example when just the final
            // newline is lost, so there only the index check below applies.
            if (f != encoding::ascii || n < data_start) {
                EXPECT_TRUE(m.vertices.empty()) << static_cast<int>(f) << " cut at " << n;
            }
            for (const triangle& t : m.triangles) {
                for (std::int32_t index : t) {
                    // The cast turns a negative index into a huge value, so one comparison covers
                    // both ends of the range.
                    EXPECT_LT(static_cast<std::size_t>(index), m.vertices.size());
                }
            }
        }
    }
}

TEST(ply_read, mutated_binary_files_are_read_within_bounds)
{
    const std::string file = colored_square(encoding::little, false);
    // Starting at byte 0 alters the header text too, so counts, type names and keywords are
    // damaged as well as the data.
    for (std::size_t offset = 0; offset < file.size(); ++offset) {
        for (unsigned char flip : {0xFF, 0x80, 0x01}) {
            std::string mutated = file;
            mutated[offset] = static_cast<char>(mutated[offset] ^ flip);
            const auto m = read(mutated);
            // This holds for a refused file as well, where both arrays are empty.
            EXPECT_EQ(m.normals.size(), m.vertices.size());
            for (const triangle& t : m.triangles) {
                for (std::int32_t index : t) {
                    EXPECT_LT(static_cast<std::size_t>(index), m.vertices.size()) << offset;
                }
            }
        }
    }
}

} // namespace
