/*
 * Turns the stored bytes of one sample into an array according to its compression. decode_sample
 * first answers null samples with a none array, then settles the format, from the bytes themselves
 * where needed, and passes them to that format's decoder. Formats that yield plain bytes end in
 * wrap_decoded, which checks numeric data against the shape before the array takes over the
 * buffer. Nothing is kept between calls.
 */
#include "chunk_format/sample_decoding.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/read_buffer.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/impl/decoded_arrays.hpp"
#include "codecs/mesh_dict.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/ply_reader.hpp"
#include "codecs/stl_codec.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"

namespace chunk_format {

namespace impl {

// Numeric data must cover the shape: (2, 3) of 4-byte elements needs 24 bytes. Extra bytes are
// accepted, and other dtypes are not checked.
nd::array wrap_decoded(codecs::byte_vector&& bytes, const icm::shape& shape, nd::dtype dtype)
{
    if (nd::is_numeric(dtype)) {
        const std::uint64_t needed = std::uint64_t(shape.volume()) * nd::dtype_size(dtype);
        if (bytes.size() < needed) {
            throw chunk_corrupted("decoded sample of " + std::to_string(bytes.size()) + " bytes is shorter than " +
                                  std::string(nd::dtype_name(dtype)) + " shape " + shape.to_string() + " needs");
        }
    }
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)), shape, dtype);
}

// Reverses one axis in place. For shape (2, 3, 4) with 1-byte elements and axis 1, each of the 2
// blocks holds 3 slices of 4 bytes; the outer slices swap and the middle one stays. An axis beyond
// the shape changes nothing.
void reverse_axis(codecs::byte_vector& bytes, const icm::shape& shape, std::size_t element_size, std::size_t axis)
{
    if (axis >= shape.size()) {
        return;
    }
    const auto outer = static_cast<std::uint64_t>(shape.volume(0, axis));
    const auto count = static_cast<std::uint64_t>(shape[axis]);
    const std::uint64_t inner = std::uint64_t(shape.volume(axis + 1, shape.size())) * element_size;
    // Checked up front because the swaps below write through raw pointers.
    if (outer * count * inner > bytes.size()) {
        throw chunk_corrupted("decoded sample is shorter than its shape " + shape.to_string());
    }
    for (std::uint64_t o = 0; o < outer; ++o) {
        std::uint8_t* block = bytes.data() + o * count * inner;
        for (std::uint64_t j = 0; j < count / 2; ++j) {
            std::swap_ranges(block + j * inner, block + (j + 1) * inner, block + (count - 1 - j) * inner);
        }
    }
}

} // namespace impl

namespace {

using id = codecs::compression;

bool is_null_sample(const icm::shape& shape, std::size_t size)
{
    if (shape.is_dynamic()) {
        return true;
    }
    // Handled apart because all_of is true for an empty range, which would make every sample
    // without dimensions null, even one with bytes.
    if (shape.empty()) {
        return size == 0;
    }
    // All extents must be zero: (0, 0) is null, (0, 3) is not.
    return std::all_of(shape.begin(), shape.end(), [](std::int64_t e) { return e == 0; });
}

// The element count the payload decoders take as their first capacity: the
// product of the stored (32-bit) extents, capped to the decoders' width.
std::int32_t element_count_hint(const icm::shape& shape)
{
    std::uint64_t count = 1;
    for (const std::int64_t extent : shape) {
        const std::uint64_t low = static_cast<std::uint32_t>(extent);
        if (low == 0) {
            return 0;
        }
        // Both factors are at most 2^31, so the product fits 64 bits before it is capped. (70000,
        // 70000) gives 4900000000, capped to 2147483647.
        count = std::min<std::uint64_t>(count * std::min<std::uint64_t>(low, 1ull << 31),
                                        std::numeric_limits<std::int32_t>::max());
    }
    return static_cast<std::int32_t>(count);
}

// The input is borrowed, while wrap_decoded takes over a vector of its own.
codecs::byte_vector copy_bytes(const std::uint8_t* data, std::size_t size)
{
    return codecs::byte_vector(data, data + size);
}

nd::array mesh_sample(codecs::compression compression, const std::uint8_t* data, std::size_t size)
{
    const codecs::mesh m = compression == id::stl ? codecs::read_stl(data, size) : codecs::read_ply(data, size);
    return codecs::mesh_to_dict(m);
}

} // namespace

nd::array decode_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, bool infer,
                        std::uint8_t dtype_code, std::uint8_t compression_code)
{
    const auto dtype = static_cast<nd::dtype>(dtype_code);
    auto compression = static_cast<codecs::compression>(compression_code);
    // Comes before detection and decoding, so the bytes of a null sample are not examined.
    if (is_null_sample(shape, size)) {
        return nd::impl::make_none_array(static_cast<std::uint8_t>(shape.size()), dtype);
    }
    // For meshes the bytes decide even when a format is recorded, so a sample marked stl but
    // detected as ply goes to the PLY reader.
    if (infer || compression == id::stl || compression == id::ply) {
        compression = codecs::detect_compression(data, size);
    }
    switch (compression) {
    // Video samples are not decoded: their stored bytes are copied out just like uncompressed
    // ones.
    case id::none:
    case id::mp4:
    case id::mkv:
    case id::avi: return impl::wrap_decoded(copy_bytes(data, size), shape, dtype);
    case id::png: return impl::png_sample(data, size, shape, infer, dtype);
    case id::apng:
    case id::jpeg:
    case id::tiff:
    case id::jp2:
    case id::bmp: return impl::image_sample(compression, data, size, shape, infer, dtype);
    case id::nii:
    case id::nii_gz: return impl::nifti_sample(data, size, shape, dtype);
    case id::dcm: return impl::dicom_sample(data, size);
    case id::lz4:
        return impl::wrap_decoded(codecs::lz4_decompress(data, size, element_count_hint(shape)), shape, dtype);
    case id::zlib:
        return impl::wrap_decoded(codecs::zlib_decompress(data, size, element_count_hint(shape)), shape, dtype);
    // Audio stays encoded too, as a flat byte array; the recorded shape and dtype are not used.
    case id::wav:
    case id::mp3:
        return impl::wrap_decoded(copy_bytes(data, size), icm::shape({static_cast<std::int64_t>(size)}),
                                  nd::dtype::bytes);
    case id::stl:
    case id::ply: return mesh_sample(compression, data, size);
    // Also reached when detection returns a format that has no case above.
    default: throw compression_type_is_not_supported(compression);
    }
}

} // namespace chunk_format
