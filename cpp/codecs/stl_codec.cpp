/*
 * Reads text and binary STL into a mesh and writes binary STL from a flat vertex list. read_stl
 * picks the form with is_ascii_stl, and binary input passes the size check of binary_stl_facets
 * before the unchecked reader touches the records. Both readers add three new vertices per facet,
 * join them into a triangle by consecutive indices, and call finish_normals once after the last
 * facet. Normals stored in the file do not enter the mesh.
 */
#include "codecs/stl_codec.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "codecs/exception.hpp"

namespace codecs {
namespace impl {
namespace {

// An 80-byte free header followed by the 32-bit facet count at offset 80.
constexpr std::size_t stl_header_bytes = 84;
// Twelve floats, a normal and three vertices, take 48 bytes, and a 16-bit attribute field follows.
constexpr std::size_t stl_facet_bytes = 50;

// Copies the bytes instead of casting the pointer, since 50-byte records leave many floats
// unaligned. The bytes are taken in the machine's own order.
float load_f32(const std::uint8_t* p) noexcept
{
    float value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

std::uint32_t load_u32(const std::uint8_t* p) noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// Parses up to three numbers of one line as strtof does, reading only within
// the line (copied to a terminated buffer, so a number cut off at the end of
// the input cannot make strtof read past it).
vec3f parse_three(std::string_view rest, std::string& scratch)
{
    // The caller passes the same string for each line, so its storage is reused.
    scratch.assign(rest);
    vec3f values{0.f, 0.f, 0.f};
    const char* cursor = scratch.c_str();
    for (float& value : values) {
        while (is_blank(*cursor)) {
            ++cursor;
        }
        char* end = nullptr;
        // Without a number strtof returns 0 and leaves `end` at the cursor, so the remaining
        // values become 0 as well: "1 2" gives 1, 2, 0 and "1 x 3" gives 1, 0, 0.
        value = std::strtof(cursor, &end);
        cursor = end;
    }
    return values;
}

} // namespace
} // namespace impl

mesh read_stl_ascii(const std::uint8_t* data, std::size_t size)
{
    mesh result;
    if (size > 99) {
        // Only an estimate of 100 bytes per vertex and 300 per triangle; a 3000-byte file reserves
        // 30 vertices and 10 triangles, and the vectors still grow if it holds more.
        result.vertices.reserve(size / 100);
        result.normals.reserve(size / 100);
        result.triangles.reserve(size / 300);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string scratch;
    // Counts vertices since the last triangle and is not reset by facet or loop lines. One or two
    // vertices left at the end stay in the mesh without a triangle.
    std::size_t pending = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t line_end = text.find('\n', position);
        if (line_end == std::string_view::npos) {
            line_end = text.size();
        }
        std::string_view line = text.substr(position, line_end - position);
        // Steps over the newline. For a last line without one this becomes size + 1, which also
        // ends the loop.
        position = line_end + 1;
        std::size_t start = 0;
        while (start < line.size() && impl::is_blank(line[start])) {
            ++start;
        }
        line.remove_prefix(start);
        if (line.starts_with("facet normal")) {
            impl::parse_three(line.substr(12), scratch);
        } else if (line.starts_with("vertex")) {
            const vec3f v = impl::parse_three(line.substr(6), scratch);
            result.add_file_vertex(v[0], v[1], v[2]);
            if (++pending == 3) {
                pending = 0;
                // The three newest vertices form the triangle: with 6 vertices stored, last is 5
                // and the triangle is 3, 4, 5.
                const auto last = static_cast<std::int32_t>(result.vertices.size() - 1);
                result.add_triangle(last - 2, last - 1, last);
            }
        }
    }
    result.finish_normals();
    return result;
}

// Takes the facet count at its word and reads 84 + 50 * n bytes. Callers that have not verified
// the length should use the overload with a size.
mesh read_stl_binary(const std::uint8_t* data)
{
    mesh result;
    const std::uint32_t facets = impl::load_u32(data + 80);
    result.triangles.reserve(facets);
    result.vertices.reserve(std::size_t(facets) * 3);
    result.normals.reserve(std::size_t(facets) * 3);
    for (std::uint32_t f = 0; f < facets; ++f) {
        // Facet 2 starts at 84 + 2 * 50 = 184. Widening `f` first keeps the product from wrapping
        // at 32 bits where size_t is larger.
        const std::uint8_t* record = data + impl::stl_header_bytes + std::size_t(f) * impl::stl_facet_bytes;
        std::int32_t first = 0;
        for (std::size_t v = 0; v < 3; ++v) {
            // Skips the 12-byte normal, so the vertices start at 12, 24 and 36 of the record; the
            // two attribute bytes at 48 are not read.
            const std::uint8_t* p = record + 12 + v * 12;
            const std::int32_t index =
                result.add_file_vertex(impl::load_f32(p), impl::load_f32(p + 4), impl::load_f32(p + 8));
            if (v == 0) {
                first = index;
            }
        }
        result.add_triangle(first, first + 1, first + 2);
    }
    result.finish_normals();
    return result;
}

std::uint32_t binary_stl_facets(const std::uint8_t* data, std::size_t size)
{
    if (size < impl::stl_header_bytes) {
        throw exception("Binary STL is shorter than its 84-byte header");
    }
    const std::uint32_t facets = impl::load_u32(data + 80);
    // Dividing the remaining length avoids a product that could overflow. 184 bytes leave 100,
    // room for 2 facets; extra bytes after the counted facets are accepted.
    if ((size - impl::stl_header_bytes) / impl::stl_facet_bytes < facets) {
        throw exception("Binary STL is shorter than the facets it counts");
    }
    // Mesh indices are signed 32-bit and each facet adds three vertices, so the limit is 715827882
    // facets.
    if (facets > 0x7FFFFFFFu / 3) {
        throw exception("Binary STL has more vertices than a mesh can index");
    }
    return facets;
}

mesh read_stl_binary(const std::uint8_t* data, std::size_t size)
{
    (void)binary_stl_facets(data, size);
    return read_stl_binary(data);
}

bool is_binary_stl_layout(const std::uint8_t* data, std::size_t size) noexcept
{
    // The length test comes first so that neither the subtraction wraps nor the count is read past
    // the end. Two facets match exactly 184 bytes, and one byte more is no match.
    return size >= impl::stl_header_bytes &&
           size - impl::stl_header_bytes == std::uint64_t{impl::load_u32(data + 80)} * impl::stl_facet_bytes;
}

bool is_ascii_stl(const std::uint8_t* data, std::size_t size) noexcept
{
    // A binary file may begin its free 80-byte header with "solid" too; its
    // size then matches the facets it counts, which no text of that size does
    // (the count read from four characters is above 150 million).
    return size >= 5 && std::memcmp(data, "solid", 5) == 0 && !is_binary_stl_layout(data, size);
}

// Whatever is not recognised as text goes to the checked binary reader, so short or unrelated data
// usually ends in its exceptions.
mesh read_stl(const std::uint8_t* data, std::size_t size)
{
    if (is_ascii_stl(data, size)) {
        return read_stl_ascii(data, size);
    }
    return read_stl_binary(data, size);
}

byte_vector write_stl_binary(const float* triangle_vertices, std::size_t byte_count)
{
    // A facet is nine floats, 36 bytes. A remainder is dropped: 80 bytes give 2 facets and the
    // last 8 are ignored.
    const std::size_t facets = byte_count / 36;
    if (facets > 0xFFFFFFFFu) {
        throw exception("Binary STL holds at most 4294967295 facets");
    }
    byte_vector out;
    out.resize(impl::stl_header_bytes + facets * impl::stl_facet_bytes);
    // The loop below writes only vertices, so the header text, the normals and the attribute bytes
    // keep the zeros set here.
    std::memset(out.data(), 0, out.size());
    const auto count = static_cast<std::uint32_t>(facets);
    std::memcpy(out.data() + 80, &count, 4);
    for (std::size_t f = 0; f < facets; ++f) {
        std::uint8_t* record = out.data() + impl::stl_header_bytes + f * impl::stl_facet_bytes;
        for (std::size_t v = 0; v < 3; ++v) {
            const float* stored = triangle_vertices + (f * 3 + v) * 3;
            // Turns the stored axes by a quarter turn about z: stored (1, 2, 3) is written as (-2,
            // 1, 3).
            const float file[3] = {-stored[1], stored[0], stored[2]};
            std::memcpy(record + 12 + v * 12, file, 12);
        }
    }
    return out;
}

} // namespace codecs
