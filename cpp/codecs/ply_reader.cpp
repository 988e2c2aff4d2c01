/*
 * Builds a triangle mesh from the vertex and face elements of a PLY file. The three entry points
 * share one path: the parser keeps only the properties a mesh uses, then build_mesh checks their
 * types and adds vertices, colors and triangles in that order. They differ in what a bad face
 * index or an error does: it is skipped, refused, or turned into an empty mesh.
 */
#include "codecs/ply_reader.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "codecs/exception.hpp"
#include "codecs/payload/exception.hpp"
#include "codecs/ply_format.hpp"

namespace codecs {
namespace impl {
namespace {

// The keep rule given to the parser. It must cover each property that the functions below read,
// because one that is not kept can be found by name but has no values.
bool is_mesh_property(const std::string& element, const std::string& property)
{
    if (element == "vertex") {
        return property == "x" || property == "y" || property == "z" || property == "red" || property == "green" ||
               property == "blue" || property == "alpha";
    }
    return element == "face" && (property == "vertex_indices" || property == "vertex_index");
}

// The declared type must match exactly; nothing is converted, so an x declared double is an error,
// as is a missing property.
const ply_property& typed_property(const ply_element& element, const char* name, ply_type type)
{
    const ply_property* property = element.find(name);
    if (property == nullptr) {
        throw exception(std::string("PLY parser: element ") + element.name + " has no property " + name);
    }
    if (property->is_list || property->type != type) {
        throw exception(std::string("PLY parser: property ") + name + " cannot be coerced to requested type");
    }
    return *property;
}

// Prefers "vertex_indices" when both names are present. A missing list gives null, while one that
// is a scalar or holds floating-point items throws.
const ply_property* face_indices(const ply_element& face)
{
    const ply_property* indices = face.find("vertex_indices");
    if (indices == nullptr) {
        indices = face.find("vertex_index");
    }
    if (indices == nullptr) {
        return nullptr;
    }
    if (!indices->is_list || indices->type == ply_type::float32 || indices->type == ply_type::float64) {
        throw exception("PLY parser: property " + indices->name + " cannot be coerced to requested type");
    }
    return indices;
}

// Colors need red, green and blue together; with one missing the mesh gets none. Once all three
// are there, a type other than uint8 throws. Values are scaled from 0..255 to 0..1, so 51 becomes
// 0.2, and a missing alpha counts as 1.
void add_colors(const ply_element& vertex, mesh& result)
{
    if (vertex.find("red") == nullptr || vertex.find("green") == nullptr || vertex.find("blue") == nullptr) {
        return;
    }
    const auto& red = typed_property(vertex, "red", ply_type::uint8).values;
    const auto& green = typed_property(vertex, "green", ply_type::uint8).values;
    const auto& blue = typed_property(vertex, "blue", ply_type::uint8).values;
    const ply_property* alpha =
        vertex.find("alpha") != nullptr ? &typed_property(vertex, "alpha", ply_type::uint8) : nullptr;
    result.colors.reserve(red.size());
    for (std::size_t i = 0; i < red.size(); ++i) {
        const double a = alpha != nullptr ? alpha->values[i] / 255.0 : 1.0;
        result.colors.push_back({static_cast<float>(red[i] / 255.0), static_cast<float>(green[i] / 255.0),
                                 static_cast<float>(blue[i] / 255.0), static_cast<float>(a)});
    }
}

// What a face index outside the file's vertices does: stored files keep
// what the rest of their faces give, new samples are refused.
enum class face_rule : std::uint8_t { skip_outside, refuse_outside };

// Checks the whole face before any of its triangles is added, and also faces of fewer than three
// indices, which add_face would pass over.
void refuse_outside(const double* indices, std::size_t k, std::size_t face, std::size_t vertex_count)
{
    for (std::size_t j = 0; j < k; ++j) {
        if (!(indices[j] >= 0 && indices[j] < static_cast<double>(vertex_count))) {
            throw ply_face_outside_vertices(static_cast<unsigned long long>(face), static_cast<long long>(indices[j]),
                                            static_cast<unsigned long long>(vertex_count));
        }
    }
}

// Fan triangulation of one face; triangles with an index outside [0, V) are skipped.
void add_face(const double* indices, std::size_t k, std::size_t vertex_count, mesh& result)
{
    if (k < 3) {
        return;
    }
    auto valid = [vertex_count](double index) { return index >= 0 && index < static_cast<double>(vertex_count); };
    // The face 0 1 2 3 gives (0, 1, 2) and (0, 2, 3). With 4 vertices, the face 0 1 2 9 keeps only
    // (0, 1, 2), and a bad first index drops every triangle because all share it.
    for (std::size_t j = 2; j < k; ++j) {
        const double a = indices[0];
        const double b = indices[j - 1];
        const double c = indices[j];
        if (valid(a) && valid(b) && valid(c)) {
            result.add_triangle(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                static_cast<std::int32_t>(c));
        }
    }
}

// A file without a vertex element gives an empty mesh, not an error.
mesh build_mesh(const ply_file& file, face_rule rule)
{
    mesh result;
    const ply_element* vertex = file.find("vertex");
    if (vertex == nullptr) {
        return result;
    }
    const auto& x = typed_property(*vertex, "x", ply_type::float32).values;
    const auto& y = typed_property(*vertex, "y", ply_type::float32).values;
    const auto& z = typed_property(*vertex, "z", ply_type::float32).values;
    const std::size_t vertex_count = x.size();
    // Triangles store their indices as int32, so this limit is what makes the casts in add_face
    // and below fit.
    if (vertex_count > 0x7FFFFFFFu) {
        throw exception("PLY parser: too many vertices");
    }
    result.vertices.reserve(vertex_count);
    result.normals.reserve(vertex_count);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        result.add_file_vertex(static_cast<float>(x[i]), static_cast<float>(y[i]), static_cast<float>(z[i]));
    }
    add_colors(*vertex, result);

    const ply_element* face = file.find("face");
    if (face == nullptr) {
        result.triangles.reserve(vertex_count / 3);
        // Without a face element, each three vertices in a row form a triangle: 7 vertices give
        // (0, 1, 2) and (3, 4, 5), and the last is in none. A face element that lacks an index
        // list does not come here and gives no triangles.
        for (std::size_t i = 2; i < vertex_count; i += 3) {
            const auto last = static_cast<std::int32_t>(i);
            result.add_triangle(last - 2, last - 1, last);
        }
    } else if (const ply_property* indices = face_indices(*face)) {
        // A kept list has at least its leading 0 offset, so the subtraction does not wrap even
        // with no faces.
        result.triangles.reserve(indices->offsets.size() - 1);
        for (std::size_t f = 0; f + 1 < indices->offsets.size(); ++f) {
            const std::size_t begin = indices->offsets[f];
            if (rule == face_rule::refuse_outside) {
                refuse_outside(indices->values.data() + begin, indices->offsets[f + 1] - begin, f, vertex_count);
            }
            add_face(indices->values.data() + begin, indices->offsets[f + 1] - begin, vertex_count, result);
        }
    }
    result.finish_normals();
    return result;
}

} // namespace
} // namespace impl

mesh read_ply_checked(const std::uint8_t* data, std::size_t size)
{
    return impl::build_mesh(impl::parse_ply(data, size, impl::is_mesh_property), impl::face_rule::skip_outside);
}

mesh read_ply_strict(const std::uint8_t* data, std::size_t size)
{
    return impl::build_mesh(impl::parse_ply(data, size, impl::is_mesh_property), impl::face_rule::refuse_outside);
}

// Any standard exception becomes an empty mesh, so the caller cannot tell a broken file from one
// without vertices.
mesh read_ply(const std::uint8_t* data, std::size_t size)
{
    try {
        return read_ply_checked(data, size);
    } catch (const std::exception&) {
        return mesh{};
    }
}

} // namespace codecs
