/*
 * Turns the stored bytes of image and medical samples into arrays. Each sample function decodes
 * with a codec, settles a shape and a dtype, and moves the pixel buffer into wrap_decoded(), so no
 * result refers to the input bytes. They differ in whom they trust for the layout: PNG and the
 * other plain images use the recorded shape unless inference is asked for, while NIfTI and DICOM
 * take shape and dtype from the decoded file.
 */
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/impl/decoded_arrays.hpp"
#include "codecs/apng_codec.hpp"
#include "codecs/bmp_codec.hpp"
#include "codecs/dicom_codec.hpp"
#include "codecs/jp2_codec.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/nifti_codec.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/png_codec.hpp"
#include "codecs/tiff_codec.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace chunk_format::impl {

namespace {

using id = codecs::compression;

// The dtype a PNG's samples are read as before they are cast to the
// requested one; the requested dtype itself when no cast is wanted.
nd::dtype natural_png_dtype(nd::dtype requested, bool sixteen_bits)
{
    switch (requested) {
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64:
    case nd::dtype::int128:
    // Float columns take the unsigned values of the samples.
    case nd::dtype::float32:
    case nd::dtype::float64: return sixteen_bits ? nd::dtype::uint16 : nd::dtype::uint8;
    // Signed columns read the same bits as signed values: an 8-bit sample of 200 reaches an int32
    // column as -56, but a uint32 or float32 column as 200.
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: return sixteen_bits ? nd::dtype::int16 : nd::dtype::int8;
    case nd::dtype::unknown: throw nd::unknown_dtype();
    default:
        // Codes above unknown are refused. The remaining dtypes come back unchanged, so
        // png_sample() makes no cast and treats the decoded bytes as already being of that dtype.
        if (nd::to_code(requested) > nd::to_code(nd::dtype::unknown)) {
            throw nd::unknown_dtype();
        }
        return requested;
    }
}

// Reads the pixel bytes as elements of `from` and converts them to `to`, so the byte count changes
// with the element width: 100 uint8 samples become 400 bytes as float32.
codecs::byte_vector cast_pixels(codecs::byte_vector&& pixels, nd::dtype from, nd::dtype to)
{
    const nd::array source = nd::make_buffer_array(base::read_buffer::adopt(std::move(pixels)), from);
    // The cast has to be evaluated before its bytes can be read, and those bytes are copied out
    // because `converted` ends with this function.
    const nd::array converted = nd::eval(nd::cast(source, to));
    const auto bytes = converted.data();
    return codecs::byte_vector(bytes.begin(), bytes.end());
}

codecs::image_data decode_image(codecs::compression compression, const std::uint8_t* data, std::size_t size)
{
    switch (compression) {
    case id::apng: return codecs::decode_apng_frames(data, size);
    case id::jpeg: return codecs::jpeg_decode(data, size);
    case id::tiff: return codecs::tiff_decode(data, size);
    case id::jp2: return codecs::jp2_decode(data, size);
    // Every identifier without its own case is decoded as BMP, so callers must pass only image
    // compressions handled here.
    default: return codecs::bmp_decode(data, size);
    }
}

icm::shape image_shape(std::uint64_t height, std::uint64_t width, std::uint64_t channels)
{
    return icm::shape({std::int64_t(height), std::int64_t(width), std::int64_t(channels)});
}

} // namespace

nd::array png_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, bool infer, nd::dtype dtype)
{
    codecs::png_image image = codecs::png_decode(data, size);
    // An 8-bit column takes the high byte of 16-bit samples, not a cast
    // that would keep the low one.
    if (dtype == nd::dtype::uint8 || dtype == nd::dtype::int8) {
        // This has to come before bit_depth is read below, since the natural dtype is chosen from
        // the image as this step leaves it.
        codecs::png_keep_high_bytes(image);
    }
    const nd::dtype natural = natural_png_dtype(dtype, image.bit_depth == 16);
    // A 16-bit PNG in a uint16 column is moved through untouched; an 8-bit one in the same column
    // is read as uint8 and widened by the cast.
    codecs::byte_vector pixels =
        natural == dtype ? std::move(image.pixels) : cast_pixels(std::move(image.pixels), natural, dtype);
    return wrap_decoded(std::move(pixels), infer ? image_shape(image.height, image.width, image.channels) : shape,
                        dtype);
}

nd::array image_sample(codecs::compression compression, const std::uint8_t* data, std::size_t size,
                       const icm::shape& shape, bool infer, nd::dtype dtype)
{
    codecs::image_data image = decode_image(compression, data, size);
    // Without inference the recorded shape and column dtype are applied to the decoded bytes as
    // they are, with no cast.
    if (!infer) {
        return wrap_decoded(std::move(image.pixels), shape, dtype);
    }
    // The size is taken before the pixels are moved away at the end.
    const std::uint64_t bytes = image.pixels.size();
    const std::uint64_t area = std::uint64_t(image.width) * image.height;
    std::uint64_t channels = 0;
    std::uint64_t element = 1;
    if (bytes != 0 && area != 0) {
        // 30000 bytes for a 100 x 100 image give 3 channels. An empty image skips this division
        // and keeps 0 channels.
        channels = bytes / area;
        element = channels == 0 ? bytes / area : bytes / (area * channels);
    }
    const nd::dtype inferred = element == 2 ? nd::dtype::uint16 : element == 4 ? nd::dtype::uint32 : nd::dtype::uint8;
    return wrap_decoded(std::move(image.pixels), image_shape(image.height, image.width, channels), inferred);
}

nd::array nifti_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, nd::dtype dtype)
{
    // The recorded shape serves only to tell the decoder how many bytes to expect: (64, 64, 30)
    // with 4-byte elements gives 491520. The result's own shape and dtype come from the decoded
    // image.
    const std::int64_t expected = shape.volume() * static_cast<std::int64_t>(nd::dtype_width(dtype));
    codecs::nifti_image image = codecs::nifti_decode(data, size, expected);
    const icm::shape voxels_shape(std::span<const std::uint32_t>(image.shape.data(), image.shape.size()));
    const auto voxel_dtype = static_cast<nd::dtype>(image.dtype);
    // Entries 6 to 8 of the extents flag reversed axes; they are cleared
    // once applied.
    for (std::size_t axis = 0; axis < 3 && 6 + axis < image.extents.size(); ++axis) {
        if (image.extents[6 + axis] != 0) {
            reverse_axis(image.voxels, voxels_shape, nd::dtype_width(voxel_dtype), axis);
            image.extents[6 + axis] = 0;
        }
    }
    return wrap_decoded(std::move(image.voxels), voxels_shape, voxel_dtype);
}

nd::array dicom_sample(const std::uint8_t* data, std::size_t size)
{
    codecs::dicom_image image;
    // Only codec errors are reworded here; other exceptions pass through unchanged.
    try {
        image = codecs::dicom_decode(data, size);
    } catch (const codecs::exception& e) {
        // The transfer syntax tells which of the library's decoders failed.
        throw codecs::dicom_image_read_error(codecs::dicom_failure_text(e.what(), data, size));
    }
    const std::vector<std::int64_t> extents = codecs::dicom_pixel_shape(image);
    const auto shape = icm::shape::from_extents(extents.data(), extents.size());
    const auto dtype = static_cast<nd::dtype>(image.dtype);
    const std::uint64_t needed = std::uint64_t(shape.volume()) * nd::dtype_width(dtype);
    // The match must be exact, so surplus pixel bytes are refused as well as missing ones.
    if (image.pixels.size() != needed) {
        throw chunk_corrupted("DICOM pixel data of " + std::to_string(image.pixels.size()) +
                              " bytes does not fill its shape " + shape.to_string());
    }
    return wrap_decoded(std::move(image.pixels), shape, dtype);
}

} // namespace chunk_format::impl
