/*
 * Turns parsed PLY or STL meshes into dictionary arrays, and turns such dictionaries back into
 * binary STL. On the reading path, sample bytes pass a null check, go through a format reader and
 * end in mesh_to_dict, which copies the tables into new buffers. On the writing path, an array of
 * dictionaries is handled element by element in mesh_dict_to_stl. That method checks presence,
 * dtype and shape before it touches raw bytes, because the later copies rely on fixed 12-byte
 * rows.
 */
#include "codecs/mesh_dict.hpp"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "codecs/payload/byte_vector.hpp"
#include "codecs/ply_reader.hpp"
#include "codecs/stl_codec.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace codecs {

namespace impl {
namespace {

// Row must be a tuple-like type of fixed size whose elements match d, since the bytes are copied
// as they stand and d is only attached. Five rows of three 4-byte values give 60 bytes and the
// shape (5, 3).
template <typename Row>
nd::array rows_array(const icm::vector<Row>& rows, nd::dtype d)
{
    constexpr std::size_t row_bytes = sizeof(Row);
    constexpr std::int64_t width = static_cast<std::int64_t>(std::tuple_size_v<Row>);
    byte_vector bytes;
    bytes.resize(rows.size() * row_bytes);
    // An empty vector may have no storage, and memcpy needs valid pointers even for zero bytes.
    // The result is then an array of shape (0, width).
    if (!rows.empty()) {
        std::memcpy(bytes.data(), rows.data(), bytes.size());
    }
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)),
                            icm::shape{static_cast<std::int64_t>(rows.size()), width}, d);
}

// The entry's elements as one contiguous block (copied only when the array
// is not contiguous already).
class contiguous_bytes {
public:
    // The pointer may refer to the array's own storage, so the array has to outlive this object.
    // Inline values, and spans shorter than the requested size, take the copying path instead.
    explicit contiguous_bytes(const nd::array& a, std::size_t bytes)
    {
        if (a.is_contiguous() && a.mode() != nd::array::storage_mode::inline_value) {
            const auto span = a.data();
            if (span.size() >= bytes) {
                data_ = span.data();
                return;
            }
        }
        copy_.resize(bytes);
        nd::impl::copy_array_data(a, copy_.data(), bytes);
        data_ = copy_.data();
    }

    const std::uint8_t* data() const noexcept { return data_; }

private:
    byte_vector copy_;
    const std::uint8_t* data_ = nullptr;
};

// Checks one entry's dtype and (rows, 3) shape; returns the row count.
std::uint64_t checked_rows(const nd::array& a, const char* name, nd::dtype expected)
{
    // The null test comes first, so a null entry is reported as such and not as a wrong dtype.
    if (a.is_null() || a.is_null_value()) {
        throw nd::invalid_operation("Null array");
    }
    if (a.dtype() != expected) {
        throw mesh_dict_type_error(
            fmt::format("{} must be {}, got {}", name, nd::dtype_name(expected), nd::dtype_name(a.dtype())));
    }
    const icm::shape shape = a.shape();
    // The rank is tested before shape[1] is read, and the sign test keeps the cast to an unsigned
    // row count meaningful.
    if (shape.size() != 2 || shape[1] != 3 || shape[0] < 0) {
        throw mesh_dict_type_error(fmt::format("{} must have shape (N, 3), got {}", name, shape.to_string()));
    }
    return static_cast<std::uint64_t>(shape[0]);
}

} // namespace
} // namespace impl

nd::array mesh_to_dict(const mesh& m)
{
    nd::dict::byte_ordered_map entries;
    entries.emplace("vertices", impl::rows_array(m.vertices, nd::dtype::float32));
    entries.emplace("triangles", impl::rows_array(m.triangles, nd::dtype::int32));
    entries.emplace("normals", impl::rows_array(m.normals, nd::dtype::float32));
    // Colours are optional, so the key is left out when there are none, while the other three keys
    // are present even with zero rows.
    if (!m.colors.empty()) {
        entries.emplace("colors", impl::rows_array(m.colors, nd::dtype::float32));
    }
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(entries)));
}

base::read_buffer mesh_dict_to_stl(const nd::dict& mesh_dict)
{
    // Testing presence before at() lets the error name the absent key; when both are absent,
    // "vertices" is the one reported.
    for (const char* key : {"vertices", "triangles"}) {
        if (!mesh_dict.contains(key)) {
            throw mesh_dict_type_error(fmt::format("{} entry is missing", key));
        }
    }
    const nd::array vertices = mesh_dict.at("vertices");
    const nd::array triangles = mesh_dict.at("triangles");
    const std::uint64_t vertex_count = impl::checked_rows(vertices, "vertices", nd::dtype::float32);
    const std::uint64_t triangle_count = impl::checked_rows(triangles, "triangles", nd::dtype::int32);

    // A row is three 4-byte values, hence 12 bytes, which checked_rows has just established for
    // both tables. Four vertices make 48 bytes.
    const impl::contiguous_bytes vertex_bytes(vertices, vertex_count * 12);
    const impl::contiguous_bytes triangle_bytes(triangles, triangle_count * 12);

    icm::vector<float> expanded;
    // Three corners of three coordinates make nine floats per triangle, so two triangles reserve
    // 18.
    expanded.reserve(triangle_count * 9);
    for (std::uint64_t t = 0; t < triangle_count; ++t) {
        std::int32_t corners[3];
        // Copying through memcpy avoids any demand on the alignment of the borrowed bytes.
        std::memcpy(corners, triangle_bytes.data() + t * 12, 12);
        for (const std::int32_t corner : corners) {
            // This check guards the vertex read below. With four vertices, indices 0 to 3 pass,
            // while 4 and -1 throw.
            if (corner < 0 || static_cast<std::uint64_t>(corner) >= vertex_count) {
                throw mesh_dict_type_error(fmt::format("triangles index {} is outside [0, {})", corner, vertex_count));
            }
            float v[3];
            std::memcpy(v, vertex_bytes.data() + static_cast<std::size_t>(corner) * 12, 12);
            expanded.insert(expanded.end(), v, v + 3);
        }
    }
    // The writer receives the length in bytes, not in floats: two triangles pass 72.
    return base::read_buffer::adopt(write_stl_binary(expanded.data(), expanded.size() * sizeof(float)));
}

icm::vector<base::read_buffer> mesh_dicts_to_stl_buffers(const nd::array& mesh_dicts)
{
    const std::uint64_t count = mesh_dicts.size();
    icm::vector<base::read_buffer> samples;
    samples.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        samples.push_back(mesh_dict_to_stl(nd::element_at(mesh_dicts, i)));
    }
    return samples;
}

nd::array mesh_dicts_to_stl(const nd::array& mesh_dicts)
{
    auto buffers = mesh_dicts_to_stl_buffers(mesh_dicts);
    icm::vector<nd::array> samples;
    samples.reserve(buffers.size());
    // Each buffer is moved into its own array, so the samples keep their separate lengths and
    // their order.
    for (auto& buffer : buffers) {
        samples.push_back(nd::impl::make_vector_array(std::move(buffer)));
    }
    return nd::impl::make_dynamic_array(std::move(samples));
}

} // namespace codecs

namespace chunk_format::impl {
namespace {

std::span<const std::uint8_t> sample_bytes(const nd::array& bytes)
{
    if (bytes.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    return bytes.data();
}

} // namespace

nd::array ply_to_mesh_dict(const nd::array& bytes)
{
    const auto span = sample_bytes(bytes);
    return codecs::mesh_to_dict(codecs::read_ply(span.data(), span.size()));
}

nd::array stl_to_mesh_dict(const nd::array& bytes)
{
    const auto span = sample_bytes(bytes);
    return codecs::mesh_to_dict(codecs::read_stl(span.data(), span.size()));
}

} // namespace chunk_format::impl
