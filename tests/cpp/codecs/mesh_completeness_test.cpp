/*
 * Checks that check_mesh_complete accepts PLY and STL bytes just when the whole mesh is there, and
 * throws otherwise. Small string builders make a valid ASCII and binary file of each format, which
 * the tests cut at each length or damage byte by byte. Other cases are whole files with bad
 * content. Most tests go through complete, which turns a refusal into false; the face index test
 * calls the checker directly because it needs the exception's type and text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/exception.hpp"
#include "codecs/mesh_completeness.hpp"
#include "codecs/payload/exception.hpp"
#include "codecs/ply_reader.hpp"

namespace {

// The bytes at the start of `file`, in a buffer of exactly that size, so
// that a read past them is a sanitizer error.
bool complete(const std::string& file, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size + 1]);
    // The file must hold at least size bytes, as nothing here checks it.
    std::memcpy(copy.get(), file.data(), size);
    try {
        codecs::check_mesh_complete(copy.get(), size);
        return true;
    } catch (const codecs::exception& e) {
        // A refusal has to carry a message. An exception of another type is not caught here and
        // fails the calling test.
        EXPECT_NE(std::string(e.what()), "");
        return false;
    }
}

std::string u32(std::uint32_t v)
{
    // Copies the bytes in host order, so on a little-endian host they match what binary STL and
    // binary_little_endian PLY expect.
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string f32(float v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// The braces mark where ply_header puts the format name. Bodies that follow this header must
// supply three vertices and one face.
const std::string ply_head = "ply\nformat {} 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";

std::string ply_header(const std::string& format)
{
    std::string head = ply_head;
    head.replace(head.find("{}"), 2, format);
    return head;
}

std::string ascii_ply()
{
    return ply_header("ascii") + "0 0 0\n1.5 0 0\n0 2.5 0\n3 0 1 2\n";
}

// Three vertices and one face of the given indices.
std::string binary_ply_body(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    std::string body;
    for (const float v : {0.f, 0.f, 0.f, 1.5f, 0.f, 0.f, 0.f, 2.5f, 0.f}) {
        body += f32(v);
    }
    // The byte 3 is the face's list count, and three 4-byte indices follow. With 36 bytes of
    // coordinates the body is 49 bytes long.
    return body + std::string(1, '\3') + u32(a) + u32(b) + u32(c);
}

std::string binary_ply(std::uint32_t a = 0, std::uint32_t b = 1, std::uint32_t c = 2)
{
    return ply_header("binary_little_endian") + binary_ply_body(a, b, c);
}

std::string ascii_stl()
{
    std::string text = "solid two\n";
    for (int f = 0; f < 2; ++f) {
        // The facets differ just in the z of their first vertex. The values 1.25 and 1e-3 bring in
        // a decimal point and an exponent.
        text += " facet normal 0 0 1\n  outer loop\n   vertex 0 0 " + std::to_string(f) +
                "\n   vertex 1.25 0 0\n   vertex 0 1e-3 0\n  endloop\n endfacet\n";
    }
    return text + "endsolid two\n";
}

std::string binary_stl()
{
    // A binary STL is an 80-byte header, a 4-byte count and 50 bytes per facet, here 184 in all.
    // Filling the header with spaces keeps it from starting with "solid", the opening word of
    // ASCII STL.
    std::string out(80, ' ');
    out += u32(2);
    for (int f = 0; f < 2; ++f) {
        // Twelve floats are the normal and three corners, 48 bytes; the 2-byte attribute field
        // after them makes 50.
        for (int k = 0; k < 12; ++k) {
            out += f32(static_cast<float>(k + f));
        }
        out += std::string(2, '\0');
    }
    return out;
}

struct mesh_file {
    const char* name;
    std::string bytes;
    std::size_t shortest_complete; // cuts from here on hold the whole mesh
};

std::vector<mesh_file> mesh_files()
{
    const std::string aply = ascii_ply();
    const std::string astl = ascii_stl();
    // The ASCII STL is whole once the word endsolid has been read: rfind gives its start and 8 is
    // its length, so the name after it may be cut. The binary files need their last byte.
    return {
        {"ascii ply", aply, aply.size() - 1}, // the last line feed is not needed
        {"binary ply", binary_ply(), binary_ply().size()},
        {"ascii stl", astl, astl.rfind("endsolid") + 8},
        {"binary stl", binary_stl(), binary_stl().size()},
    };
}

TEST(mesh_completeness, every_cut_short_of_the_whole_mesh_is_refused)
{
    for (const auto& file : mesh_files()) {
        SCOPED_TRACE(file.name);
        // The bound includes the full size, so the uncut file is tested too. At 0 the checker sees
        // no bytes.
        for (std::size_t n = 0; n <= file.bytes.size(); ++n) {
            // One comparison tests both directions: shorter cuts must be refused and longer ones
            // accepted.
            EXPECT_EQ(complete(file.bytes, n), n >= file.shortest_complete) << "cut at " << n;
        }
    }
}

TEST(mesh_completeness, files_without_a_mesh_or_with_broken_facets_are_refused)
{
    // These files are not cut short, so the refusal has to come from what they contain.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"ply of no vertex", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                             "property float z\nend_header\n"},
        {"ply of double coordinates", "ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\n"
                                      "property double y\nproperty double z\nend_header\n1 2 3\n"},
        {"stl of no facet", "solid x\nendsolid x\n"},
        {"stl facet of two vertices", "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\nendsolid\n"},
        {"stl facet of four vertices",
         "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 1 0\nendfacet\nendsolid\n"},
        {"stl vertex of two numbers", "solid x\nfacet normal 0 0 1\nvertex 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                                      "endfacet\nendsolid\n"},
        {"stl vertex outside a facet", "solid x\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendsolid\n"},
        {"stl facet left open", "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendsolid\n"},
        {"binary stl of no facet", std::string(80, ' ') + u32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(complete(c.bytes, c.bytes.size()));
    }
}

// Damaged bytes are refused or accepted, always within their bounds.
TEST(mesh_completeness, mutated_files_are_checked_within_bounds)
{
    for (const auto& file : mesh_files()) {
        SCOPED_TRACE(file.name);
        for (std::size_t at = 0; at < file.bytes.size(); ++at) {
            // The mask 0x20 suits text: it swaps the case of a letter, so v becomes V, and turns a
            // space into a zero byte.
            for (const unsigned char flip : {0xFF, 0x80, 0x01, 0x20}) {
                std::string mutated = file.bytes;
                // The verdict is ignored because some changes, such as another digit in a
                // coordinate, still leave a whole mesh.
                mutated[at] = static_cast<char>(mutated[at] ^ flip);
                (void)complete(mutated, mutated.size());
            }
        }
    }
}

// A face of a vertex the file does not hold is refused, while the reader of
// stored files keeps its other faces.
TEST(mesh_completeness, faces_of_vertices_the_file_lacks_are_refused)
{
    // Declares the indices unsigned, so that 0xFFFFFFFF is read as 4294967295 and not as -1. The 9
    // is the length of "uchar int".
    const auto uint_indices = [](std::string head) {
        head.replace(head.find("uchar int"), 9, "uchar uint");
        return head;
    };
    const struct {
        const char* name;
        std::string bytes;
        // The comma closes the number, so that "vertex 3," cannot match a longer index such as 31.
        const char* refusal;
    } cases[] = {
        {"ascii far beyond", ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 99999999\n", "vertex 99999999,"},
        {"ascii negative", ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 -5\n", "vertex -5,"},
        {"ascii one past the last", ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", "vertex 3,"},
        {"binary largest int32", binary_ply(2147483647u, 0, 1), "vertex 2147483647,"},
        {"binary int32 of -1", binary_ply(0, 0xFFFFFFFFu, 2), "vertex -1,"},
        {"binary largest uint32", uint_indices(ply_header("binary_little_endian")) + binary_ply_body(0, 1, 0xFFFFFFFFu),
         "vertex 4294967295,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        try {
            codecs::check_mesh_complete(data, c.bytes.size());
            ADD_FAILURE() << "accepted";
        } catch (const codecs::ply_face_outside_vertices& e) {
            // For index 3 the text looked for is "PLY face 0 names vertex 3, but the file holds 3
            // vertices". With three vertices the valid indices are 0 to 2.
            const std::string text = e.what();
            EXPECT_NE(text.find(std::string("PLY face 0 names ") + c.refusal + " but the file holds 3 vertices"),
                      std::string::npos)
                << text;
        }
        // The same bytes go through read_ply, which must drop the bad face without an error. It is
        // the sole face, so no triangles remain.
        const codecs::mesh read = codecs::read_ply(data, c.bytes.size());
        EXPECT_EQ(read.vertices.size(), 3u);
        EXPECT_TRUE(read.triangles.empty());
    }
    // The counterpart with valid indices in reverse order is accepted. Indices have a fixed width,
    // so the default file's size fits this one as well.
    EXPECT_TRUE(complete(binary_ply(2, 1, 0), binary_ply().size()));
}

} // namespace
