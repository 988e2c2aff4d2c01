#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/exception.hpp"
#include "base/read_buffer.hpp"
#include "codecs/bmp_codec.hpp"
#include "codecs/dicom_codec.hpp"
#include "codecs/jp2_codec.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/nifti_codec.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/exception.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "codecs/tiff_codec.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic_core {

namespace {

// The element count of a shape, refusing negative extents and overflow.
std::uint64_t checked_volume(const icm::shape& s)
{
    std::uint64_t volume = 1;
    for (const std::int64_t extent : s) {
        if (extent < 0 || __builtin_mul_overflow(volume, static_cast<std::uint64_t>(extent), &volume)) {
            throw exception(fmt::format("Invalid shape {} for a decoded sample", s.to_string()));
        }
    }
    return volume;
}

// The decoded bytes as an array of `d` and shape `s`; numeric elements must
// fill the shape exactly, so that no read goes past the bytes.
nd::array adapt_checked(codecs::byte_vector&& bytes, const icm::shape& s, nd::dtype d)
{
    if (d == nd::dtype::object || d == nd::dtype::unknown) {
        throw exception(fmt::format("A sample cannot be decoded as dtype {}", nd::dtype_name(d)));
    }
    if (!s.is_dynamic()) {
        const std::uint64_t volume = checked_volume(s);
        const std::uint64_t width = nd::dtype_width(d);
        std::uint64_t needed = 0;
        if (__builtin_mul_overflow(volume, width, &needed) || needed != bytes.size()) {
            throw exception(fmt::format("Decoded sample of {} bytes does not fit shape {} of dtype {}", bytes.size(),
                                        s.to_string(), nd::dtype_name(d)));
        }
    }
    // Decoded pixels are handed out as the decoder gives them, also in a
    // bool mask.
    return nd::adapt_decoded_buffer(base::read_buffer::adopt(std::move(bytes)), s, d);
}

// Decoded image samples, unsigned integers of the dtype `decoded`, in the
// column's dtype `d`. A numeric dtype of another width takes their values
// (an 8-bit image in a uint16 or float32 column reads 0..255); one of the
// same width, and a boolean mask, take the bytes as the decoder gives them.
nd::array in_column_dtype(codecs::byte_vector&& pixels, const icm::shape& s, nd::dtype decoded, nd::dtype d)
{
    const bool cast = d != nd::dtype::boolean && nd::is_numeric(d) && nd::dtype_width(d) != nd::dtype_width(decoded);
    if (!cast) {
        return adapt_checked(std::move(pixels), s, d);
    }
    return nd::eval(nd::cast(adapt_checked(std::move(pixels), s, decoded), d));
}

icm::shape flat_shape(std::size_t size)
{
    return icm::shape{static_cast<std::int64_t>(size)};
}

nd::dtype dtype_of_code(std::uint8_t code)
{
    if (code > static_cast<std::uint8_t>(nd::dtype::int128)) {
        throw exception(fmt::format("Decoded sample has an unknown dtype code {}", code));
    }
    return static_cast<nd::dtype>(code);
}

nd::array decode_png(const std::uint8_t* data, std::size_t size, nd::dtype d)
{
    auto image = codecs::png_decode(data, size);
    // An 8-bit dtype takes the high byte of each 16-bit sample.
    if (d == nd::dtype::uint8 || d == nd::dtype::int8) {
        codecs::png_keep_high_bytes(image);
    }
    const icm::shape s{image.height, image.width, image.channels};
    const nd::dtype decoded = image.bit_depth == 16 ? nd::dtype::uint16 : nd::dtype::uint8;
    return in_column_dtype(std::move(image.pixels), s, decoded, d);
}

nd::array decode_jpeg(const std::uint8_t* data, std::size_t size, nd::dtype d)
{
    auto image = codecs::jpeg_decode(data, size);
    const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
    // The channel count follows the decoder (gray images give one).
    const std::int64_t channels = pixels == 0 ? 3 : static_cast<std::int64_t>(image.pixels.size() / pixels);
    const icm::shape s{image.height, image.width, channels};
    return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint8, d);
}

nd::array decode_nifti(const std::uint8_t* data, std::size_t size)
{
    auto image = codecs::nifti_decode(data, size, -1);
    icm::vector<std::int64_t> extents;
    for (const auto e : image.shape) {
        extents.push_back(static_cast<std::int64_t>(e));
    }
    const auto s = icm::shape::from_extents(extents.data(), extents.size());
    return adapt_checked(std::move(image.voxels), s, dtype_of_code(image.dtype));
}

// A file that does not decode names its transfer syntax in the error, as
// the library's decoders for it are what failed.
nd::array decode_dicom(const std::uint8_t* data, std::size_t size)
{
    try {
        auto image = codecs::dicom_decode(data, size);
        const auto extents = codecs::dicom_pixel_shape(image);
        const auto s = icm::shape::from_extents(extents.data(), extents.size());
        return adapt_checked(std::move(image.pixels), s, dtype_of_code(image.dtype));
    } catch (const base::exception& e) {
        throw codecs::dicom_image_read_error(codecs::dicom_failure_text(e.what(), data, size));
    }
}

// 8-bit samples of a decoder as (height, width, channels).
nd::array decoded_image(codecs::image_data&& image, nd::dtype d)
{
    const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
    const std::int64_t channels = pixels == 0 ? 1 : static_cast<std::int64_t>(image.pixels.size() / pixels);
    const icm::shape s{image.height, image.width, channels};
    return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint8, d);
}

// JPEG 2000 samples wider than 8 bits keep their values in a column of a
// wider dtype and give their top bits to an 8-bit one, as 16-bit PNG
// samples do.
nd::array decode_jp2(const std::uint8_t* data, std::size_t size, nd::dtype d)
{
    if (d == nd::dtype::uint8 || d == nd::dtype::int8 || nd::dtype_width(d) < 2 || !nd::is_numeric(d)) {
        return decoded_image(codecs::jp2_decode(data, size), d);
    }
    const bool codestream = data[0] == 0xFF && data[1] == 0x4F;
    auto image = codecs::jp2_decode(
        data, size, codestream ? codecs::jpeg2000_stream::j2k_codestream : codecs::jpeg2000_stream::jp2_file, 2);
    const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
    const std::int64_t channels = pixels == 0 ? 1 : static_cast<std::int64_t>(image.pixels.size() / 2 / pixels);
    const icm::shape s{image.height, image.width, channels};
    return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint16, d);
}

// 16-bit gray samples keep their values in a column of a wider dtype and
// give their high byte to an 8-bit one, as 16-bit PNG samples do.
nd::array decode_tiff(const std::uint8_t* data, std::size_t size, nd::dtype d)
{
    auto stored = codecs::tiff_decode_stored(data, size);
    auto& image = stored.image;
    const icm::shape s{image.height, image.width, stored.channels};
    if (stored.bit_depth != 16) {
        return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint8, d);
    }
    if (d == nd::dtype::uint8 || d == nd::dtype::int8) {
        const std::size_t n = image.pixels.size() / 2;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t sample = 0;
            std::memcpy(&sample, image.pixels.data() + 2 * i, 2);
            image.pixels[i] = static_cast<std::uint8_t>(sample >> 8);
        }
        image.pixels.resize(n);
        return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint8, d);
    }
    return in_column_dtype(std::move(image.pixels), s, nd::dtype::uint16, d);
}

bool is_big_endian_tiff(const std::uint8_t* data, std::size_t size)
{
    return size >= 4 && data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42;
}

} // namespace

nd::array decompress_linked_image(const std::uint8_t* data, std::size_t size, nd::dtype dtype)
{
    auto format = codecs::detect_compression(data, size);
    if (is_big_endian_tiff(data, size)) {
        format = codecs::compression::tiff;
    }
    const char* name = format == codecs::compression::tiff  ? "TIFF"
                       : format == codecs::compression::bmp ? "BMP"
                       : format == codecs::compression::jp2 ? "JPEG 2000"
                                                            : nullptr;
    if (name == nullptr) {
        return decompress_sample(data, size, dtype, compression::null);
    }
    try {
        switch (format) {
        case codecs::compression::tiff: return decode_tiff(data, size, dtype);
        case codecs::compression::bmp: return decoded_image(codecs::bmp_decode(data, size), dtype);
        default: return decode_jp2(data, size, dtype);
        }
    } catch (const codecs::exception& e) {
        throw undecodable_linked_image(name, e.what());
    }
}

nd::array decompress_sample(const std::uint8_t* data, std::size_t size, nd::dtype dtype, std::uint8_t compression,
                            const std::optional<icm::shape>& shape)
{
    if (compression == compression::null) {
        compression = codecs::compression_byte(codecs::detect_compression(data, size));
    }
    if (compression > compression::zstd) {
        throw unsupported_sample_compression(compression_name(compression));
    }
    switch (compression) {
    case compression::png: return decode_png(data, size, dtype);
    case compression::jpeg: return decode_jpeg(data, size, dtype);
    case compression::nii:
    case compression::nii_gz: return decode_nifti(data, size);
    case compression::dcm: return decode_dicom(data, size);
    case compression::lz4:
    case compression::zstd: {
        auto payload = compression == compression::lz4 ? codecs::lz4_decompress(data, size, -1)
                                                       : codecs::zlib_decompress(data, size, -1);
        const auto s = shape ? *shape : flat_shape(payload.size());
        return adapt_checked(std::move(payload), s, dtype);
    }
    default: {
        codecs::byte_vector copy(data, data + size);
        return adapt_checked(std::move(copy), shape ? *shape : flat_shape(size), dtype);
    }
    }
}

} // namespace morvenic_core
