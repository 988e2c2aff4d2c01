#include "codecs/mesh_completeness.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "codecs/payload/exception.hpp"
#include "codecs/ply_reader.hpp"
#include "codecs/stl_codec.hpp"

namespace codecs {
namespace {

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view line) noexcept
{
    while (!line.empty() && is_blank(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && is_blank(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

// Whether a line's first word is `word`.
bool opens_with(std::string_view line, std::string_view word) noexcept
{
    return line.starts_with(word) && (line.size() == word.size() || is_blank(line[word.size()]));
}

// Three numbers, each ending where a blank or the line ends.
bool holds_three_numbers(std::string_view rest, std::string& scratch)
{
    scratch.assign(rest);
    const char* at = scratch.c_str();
    for (int k = 0; k < 3; ++k) {
        while (is_blank(*at)) {
            ++at;
        }
        char* end = nullptr;
        (void)std::strtof(at, &end);
        if (end == at || (*end != '\0' && !is_blank(*end))) {
            return false;
        }
        at = end;
    }
    return trimmed(at).empty();
}

// The lines an ASCII STL is made of: facets that open with "facet", hold
// three "vertex" lines of three numbers and close with "endfacet", and an
// "endsolid" line after the last one. Lines of other words ("outer loop",
// "endloop") are not needed to read the mesh and are not checked.
void check_stl_ascii(std::string_view text)
{
    std::string scratch;
    std::size_t facets = 0;
    bool in_facet = false;
    int vertices = 0;
    std::size_t position = text.find('\n'); // past the "solid" line
    while (position != std::string_view::npos && position < text.size()) {
        const std::size_t start = position + 1;
        std::size_t end = text.find('\n', start);
        const std::string_view line =
            trimmed(text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
        position = end;
        if (opens_with(line, "endsolid")) {
            if (in_facet) {
                throw exception("ASCII STL facet " + std::to_string(facets) + " has no endfacet line");
            }
            if (facets == 0) {
                throw exception("ASCII STL holds no facet");
            }
            return;
        }
        if (opens_with(line, "endfacet")) {
            if (!in_facet || vertices != 3) {
                throw exception("ASCII STL facet " + std::to_string(facets) + " has " + std::to_string(vertices) +
                                " vertices instead of 3");
            }
            in_facet = false;
            ++facets;
        } else if (opens_with(line, "facet")) {
            if (in_facet) {
                throw exception("ASCII STL facet " + std::to_string(facets) + " has no endfacet line");
            }
            in_facet = true;
            vertices = 0;
        } else if (opens_with(line, "vertex")) {
            if (!in_facet || !holds_three_numbers(line.substr(6), scratch)) {
                throw exception("ASCII STL facet " + std::to_string(facets) + " has a vertex line that is not " +
                                "three numbers inside a facet");
            }
            ++vertices;
        }
    }
    throw exception("ASCII STL ends before its endsolid line");
}

} // namespace

void check_mesh_complete(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("ply")) {
        if (read_ply_strict(data, size).vertices.empty()) {
            throw exception("PLY file holds no vertex");
        }
        return;
    }
    if (is_ascii_stl(data, size)) {
        check_stl_ascii(text);
        return;
    }
    if (binary_stl_facets(data, size) == 0) {
        throw exception("Binary STL holds no facet");
    }
}

} // namespace codecs
