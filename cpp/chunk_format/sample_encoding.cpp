/*
 * Produces the stored bytes of a sample and, for samples that arrive already encoded, works out a
 * shape without decoding the pixels. Encoding first brings the array into contiguous form, then
 * hands its raw bytes to the codec picked by the compression. Image codecs take their dimensions
 * from the leading extents of the shape, whereas LZ4 and zlib see only bytes.
 */
#include "chunk_format/sample_encoding.hpp"

#include <array>
#include <limits>
#include <string>

#include "chunk_format/exception.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace chunk_format {

namespace {

using id = codecs::compression;

// Extent i of an image sample (1 when the sample has fewer dimensions), as
// the 32-bit value the image encoders take.
std::int32_t image_extent(const icm::shape& shape, std::size_t i)
{
    if (i >= shape.size()) {
        // A missing dimension counts as 1, so a one-dimensional sample of n elements is encoded as
        // an image n high and 1 wide.
        return 1;
    }
    const std::int64_t extent = shape[i];
    if (extent > std::numeric_limits<std::int32_t>::max()) {
        throw exception("image extent " + std::to_string(extent) + " is too large to encode");
    }
    return static_cast<std::int32_t>(extent);
}

// The sample with its elements laid out contiguously.
nd::array contiguous(const nd::array& sample)
{
    if (sample.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    // Null values are returned as they are, without evaluation; only arrays with strided or lazy
    // elements pay for eval().
    if (sample.is_contiguous() || sample.is_null_value()) {
        return sample;
    }
    return nd::eval(sample);
}

} // namespace

byte_vector encode_sample(const nd::array& sample, codecs::compression compression)
{
    const nd::array values = contiguous(sample);
    // The span points into `values`, which must therefore stay alive until the codec has run.
    // Because contiguous() runs first, a null array is reported before an unsupported compression
    // is.
    const std::span<const std::uint8_t> bytes = values.data();
    if (compression > codecs::last_known_compression) {
        throw compression_type_is_not_supported(compression);
    }
    const icm::shape shape = values.shape();
    switch (compression) {
    case id::png: {
        // The PNG encoder takes channels first: a sample of shape (480, 640, 3) passes {3, 480,
        // 640}, and a two-dimensional one passes 1 channel.
        const std::int32_t channels = shape.size() > 2 ? image_extent(shape, 2) : 1;
        const std::array<std::int32_t, 3> image{channels, image_extent(shape, 0), image_extent(shape, 1)};
        return codecs::png_encode(image, bytes.data(), bytes.size());
    }
    case id::jpeg: {
        byte_vector out;
        // Negative extents are clamped to 0 before the unsigned conversion, which would otherwise
        // turn -1 into 4294967295.
        const auto width = static_cast<std::uint32_t>(std::max(image_extent(shape, 1), 0));
        const auto height = static_cast<std::uint32_t>(std::max(image_extent(shape, 0), 0));
        codecs::jpeg_encode(bytes.data(), bytes.size(), width, height, out);
        return out;
    }
    case id::lz4: return codecs::lz4_compress(bytes.data(), bytes.size());
    case id::zlib: return codecs::zlib_compress(bytes.data(), bytes.size());
    default: return byte_vector(bytes.begin(), bytes.end());
    }
}

icm::shape shape_from_header(const std::uint8_t* data, std::size_t size, codecs::compression compression)
{
    switch (compression) {
    case id::png: {
        const codecs::png_header h = codecs::png_read_header(data, size);
        // A zero in any of these fields is treated as a header that could not be read, so no shape
        // with an empty extent is returned for an image.
        if (h.width == 0 || h.height == 0 || h.channels == 0) {
            throw wrong_sample_compression(compression);
        }
        return icm::shape({std::int64_t(h.height), std::int64_t(h.width), std::int64_t(h.channels)});
    }
    case id::jpeg: {
        const codecs::jpeg_header h = codecs::jpeg_read_header(data, size);
        if (h.width == 0 || h.height == 0 || h.components == 0) {
            throw wrong_sample_compression(compression);
        }
        return icm::shape({std::int64_t(h.height), std::int64_t(h.width), std::int64_t(h.components)});
    }
    case id::nii:
    case id::nii_gz:
    case id::dcm: return icm::shape({1});
    case id::wav:
    // The extent is the length of the encoded data, not a count of audio samples.
    case id::mp3: return icm::shape({static_cast<std::int64_t>(size)});
    case id::stl:
    case id::ply: return icm::shape();
    default: throw wrong_sample_compression(compression);
    }
}

} // namespace chunk_format
