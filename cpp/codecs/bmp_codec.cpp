/*
 * Turns a bottom-up bitmap into tightly packed rows, top row first, in gray, RGB or RGBA order.
 * bmp_decode checks the header, layout and sizes before it allocates or reads a pixel. The helpers
 * that read integers or convert rows do no bounds checks of their own and rely on those tests.
 * Each stored row is then written to its mirrored place in the output.
 */
#include "codecs/bmp_codec.hpp"

#include <limits>

#include "codecs/exception.hpp"

namespace codecs {

namespace {

// The file header and the info header up to its compression field.
constexpr std::size_t core_header_end = 34;
// The smallest info header holding the fields read below; the older 12-byte
// core header lays them out otherwise.
constexpr std::uint32_t info_header_size = 40;
constexpr std::uint32_t uncompressed = 0;
constexpr std::uint32_t bit_fields = 3;
constexpr std::size_t colour_space_end = 74;
constexpr std::uint32_t version5_header_size = 124;

std::uint16_t u16_at(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32_at(const std::uint8_t* p) noexcept
{
    // The casts come before the shifts because a byte of 128 or more shifted left by 24 would not
    // fit a signed int.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

void check_32_bit_layout(const std::uint8_t* data, std::size_t size)
{
    if (u32_at(data + 14) < version5_header_size || size < colour_space_end) {
        throw invalid_bmp_file();
    }
    // These masks put blue in the first stored byte and alpha in the fourth, the order convert_row
    // assumes for 4-byte pixels.
    if (u32_at(data + 54) != 0x00FF0000u || u32_at(data + 58) != 0x0000FF00u || u32_at(data + 62) != 0x000000FFu ||
        u32_at(data + 66) != 0xFF000000u) {
        throw bmp_unexpected_color_mask();
    }
    if (u32_at(data + 70) != 0x73524742u) {
        throw bmp_unexpected_color_space();
    }
}

// The two rows must not overlap: red is written over the first byte before blue is read from it.
void convert_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width, std::size_t bytes_per_pixel)
{
    switch (bytes_per_pixel) {
    case 1:
        for (std::size_t x = 0; x < width; ++x) {
            out[x] = in[x];
        }
        break;
    case 3:
        for (std::size_t x = 0; x < width; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
        break;
    default:
        for (std::size_t x = 0; x < width; ++x) {
            out[4 * x] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x];
            out[4 * x + 3] = in[4 * x + 3];
        }
        break;
    }
}

} // namespace

image_data bmp_decode(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || u16_at(data) != 0x4D42) {
        throw invalid_bmp_file();
    }
    if (size < core_header_end) {
        throw invalid_bmp_file();
    }
    const std::uint32_t pixel_offset = u32_at(data + 10);
    const auto width = static_cast<std::int32_t>(u32_at(data + 18));
    const auto height = static_cast<std::int32_t>(u32_at(data + 22));
    const std::uint16_t bits_per_pixel = u16_at(data + 28);
    if (u32_at(data + 14) < info_header_size) {
        throw invalid_bmp_file();
    }
    if (bits_per_pixel == 32) {
        check_32_bit_layout(data, size);
    }
    // Run-length and embedded JPEG or PNG pixels are not rows of samples;
    // read as such they would give a wrong image instead of an error.
    const std::uint32_t compression = u32_at(data + 30);
    // Bit fields pass only at 32 bits, where check_32_bit_layout has already verified the masks.
    if (compression != uncompressed && !(compression == bit_fields && bits_per_pixel == 32)) {
        throw bmp_unexpected_pixel_format();
    }
    if (height < 0) {
        throw bmp_unexpected_orientation();
    }
    if (width < 0) {
        throw invalid_bmp_file();
    }
    const std::uint64_t bytes_per_pixel = bits_per_pixel / 8;
    const std::uint64_t row_size = std::uint64_t(width) * bytes_per_pixel;
    const std::uint64_t pixel_bytes = row_size * std::uint64_t(height);
    // The pixel byte count is a signed 32-bit quantity.
    if (pixel_bytes > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
        throw invalid_bmp_file();
    }
    image_data image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // Returning here keeps height - 1 below from going negative and wrapping to a huge unsigned
    // value.
    if (height == 0) {
        return image;
    }
    if (bytes_per_pixel != 1 && bytes_per_pixel != 3 && bytes_per_pixel != 4) {
        throw bmp_unexpected_pixel_format();
    }
    // Stored rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, so the stride
    // is 16. Two such rows at offset 54 need 54 + 16 + 15 = 85 bytes.
    const std::uint64_t stride = (row_size + 3) / 4 * 4;
    // The last stored row needs only its pixel bytes, not its padding.
    const std::uint64_t needed = std::uint64_t(pixel_offset) + stride * std::uint64_t(height - 1) + row_size;
    if (needed > size) {
        throw invalid_bmp_file();
    }
    // Left uninitialised, since the loop writes each byte: the output rows have no padding and
    // fill the buffer exactly.
    byte_vector pixels(pixel_bytes, boost::container::default_init);
    for (std::uint64_t k = 0; k < std::uint64_t(height); ++k) {
        const std::uint8_t* in = data + pixel_offset + k * stride;
        // The first stored row is the bottom one: with height 3, k = 0, 1, 2 go to output rows 2,
        // 1, 0.
        std::uint8_t* out = pixels.data() + (std::uint64_t(height) - 1 - k) * row_size;
        convert_row(in, out, static_cast<std::size_t>(width), bytes_per_pixel);
    }
    image.pixels = std::move(pixels);
    return image;
}

} // namespace codecs
