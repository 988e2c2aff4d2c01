/*
 * Tests the PNG encoder, decoder and header reader, and the frame reader for animated PNGs, partly
 * against each other and partly against files written directly with libpng. Round trips go through
 * png_encode; palettes, low bit depths and interlacing come from raw_png, where the test chooses
 * the stored bytes and append_output collects what libpng writes. The closing tests give the
 * encoder shapes and sizes that do not fit, and the readers cut or altered files, and expect
 * exceptions, empty results or zeroed headers.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <vector>

#include <png.h>

#include "codecs/apng_codec.hpp"
#include "codecs/exception.hpp"
#include "codecs/png_codec.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// libpng calls this with successive pieces of the file. The io pointer is the one given to
// png_set_write_fn, here the caller's vector, so the pieces line up in order.
void append_output(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Writes a PNG with libpng from packed rows (as stored in the file).
bool write_raw_png(bytes& out, std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                   const bytes& packed_rows, const std::vector<png_color>& palette, bool interlaced)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Built before setjmp on purpose: a libpng error jumps back there without running destructors,
    // so no vector may be created after that point.
    std::vector<png_bytep> rows(height);
    // packed_rows must hold height rows of equal length, padding bits included, and height must
    // not be 0. Four bytes for two rows give 2 bytes per row.
    const std::size_t row_bytes = packed_rows.size() / height;
    for (std::uint32_t r = 0; r < height; ++r) {
        rows[r] = const_cast<png_bytep>(packed_rows.data()) + r * row_bytes;
    }
    // setjmp first returns 0; a later libpng error arrives here again with a nonzero value, and
    // the write structures are freed on this path too.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append_output, nullptr);
    png_set_IHDR(png, info, width, height, bit_depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette must be set before png_write_info, which writes it out ahead of the image data.
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    png_write_info(png, info);
    // Whole rows are passed even for an interlaced file, as png_write_image runs the passes
    // itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bytes raw_png(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, const bytes& packed_rows,
              const std::vector<png_color>& palette = {}, bool interlaced = false)
{
    bytes out;
    EXPECT_TRUE(write_raw_png(out, width, height, bit_depth, color_type, packed_rows, palette, interlaced));
    return out;
}

TEST(png_codec, encode_decode_round_trip)
{
    struct row {
        std::int32_t channels;
        int bits;
    };
    const row rows[] = {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {1, 16}, {3, 16}, {4, 16}};
    const std::int32_t height = 5;
    const std::int32_t width = 7;
    for (const row& r : rows) {
        // The encoder is given no bit depth and has to infer it from the byte count: for 3
        // channels, 7 * 5 * 3 = 105 bytes mean 8 bits and 210 mean 16. Unequal sides expose a swap
        // of width and height.
        const bytes pixels = pattern(std::size_t(width) * height * r.channels * (r.bits / 8), r.channels);
        const byte_vector file = png_encode({r.channels, height, width}, pixels.data(), pixels.size());
        ASSERT_FALSE(file.empty());
        const png_header header = png_read_header(file.data(), file.size());
        EXPECT_EQ(header.width, std::uint32_t(width));
        EXPECT_EQ(header.height, std::uint32_t(height));
        EXPECT_EQ(header.channels, std::uint32_t(r.channels));
        const codecs::png_image image = png_decode(file.data(), file.size());
        EXPECT_EQ(image.width, std::uint32_t(width));
        EXPECT_EQ(image.height, std::uint32_t(height));
        EXPECT_EQ(image.channels, std::uint32_t(r.channels));
        EXPECT_EQ(image.bit_depth, std::uint32_t(r.bits));
        EXPECT_EQ(to_bytes(image.pixels), pixels) << r.channels << " channels, " << r.bits << " bits";
    }
}

TEST(png_codec, sixteen_bit_samples_are_little_endian)
{
    // Big-endian in the file: 0x1234 for every sample of a 2 x 1 RGB image.
    const bytes stored = {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34};
    const bytes file = raw_png(2, 1, 16, PNG_COLOR_TYPE_RGB, stored);
    const codecs::png_image image = png_decode(file.data(), file.size());
    EXPECT_EQ(image.bit_depth, 16u);
    EXPECT_EQ(image.channels, 3u);
    ASSERT_EQ(image.pixels.size(), 12u);
    // The file has the high byte 0x12 first; the decoded sample has the low byte first.
    EXPECT_EQ(image.pixels[0], 0x34);
    EXPECT_EQ(image.pixels[1], 0x12);
}

TEST(png_codec, low_bit_gray_and_palette_images)
{
    // 1-bit gray, width 10: bits 1011001110 then 0100000001.
    const bytes one_bit = {0b10110011, 0b10000000, 0b01000000, 0b01000000};
    // Ten 1-bit pixels need two bytes per row, and the last six bits are padding that must not
    // turn into pixels.
    const bytes file = raw_png(10, 2, 1, PNG_COLOR_TYPE_GRAY, one_bit);
    const codecs::png_image gray = png_decode(file.data(), file.size());
    // bit_depth reports the depth stored in the file, although each decoded sample is widened to a
    // byte, with 1 becoming 255.
    EXPECT_EQ(gray.bit_depth, 1u);
    EXPECT_EQ(gray.channels, 1u);
    const bytes expected_gray = {255, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255};
    EXPECT_EQ(to_bytes(gray.pixels), expected_gray);

    // 4-bit gray is scaled to full bytes.
    const bytes four_bit = {0x0F, 0x80};
    const bytes file4 = raw_png(4, 1, 4, PNG_COLOR_TYPE_GRAY, four_bit);
    // A 4-bit value v becomes v * 17, so 0x8 gives 0x88 and 0xF gives 0xFF.
    EXPECT_EQ(to_bytes(png_decode(file4.data(), file4.size()).pixels), (bytes{0x00, 0xFF, 0x88, 0x00}));

    // Palette images, 8-bit and 2-bit, come out as RGB with 3 channels.
    const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    const bytes indices8 = {2, 0, 1};
    const bytes file8 = raw_png(3, 1, 8, PNG_COLOR_TYPE_PALETTE, indices8, palette);
    // The byte splits into 10, 00, 01 and two padding bits, the same indices 2, 0, 1 as in the
    // 8-bit file.
    const bytes file2 = raw_png(3, 1, 2, PNG_COLOR_TYPE_PALETTE, bytes{0b10000100}, palette);
    const bytes expected_rgb = {70, 80, 90, 10, 20, 30, 40, 50, 60};
    for (const bytes& f : {file8, file2}) {
        const codecs::png_image image = png_decode(f.data(), f.size());
        EXPECT_EQ(image.channels, 3u);
        EXPECT_EQ(to_bytes(image.pixels), expected_rgb);
        EXPECT_EQ(png_read_header(f.data(), f.size()).channels, 3u);
    }
}

TEST(png_codec, interlaced_image_decodes_whole)
{
    const bytes pixels = pattern(9 * 9 * 3);
    const bytes file = raw_png(9, 9, 8, PNG_COLOR_TYPE_RGB, pixels, {}, true);
    EXPECT_EQ(to_bytes(png_decode(file.data(), file.size()).pixels), pixels);
    // The frame reader of animated PNGs takes interlaced frames too.
    const image_data frames = decode_apng_frames(file.data(), file.size());
    ASSERT_EQ(frames.pixels.size(), 81u);
    // The frame result has one value per pixel, equal to the first of its three samples, hence the
    // step of 3.
    for (std::size_t p = 0; p < 81; ++p) {
        EXPECT_EQ(frames.pixels[p], pixels[3 * p]) << p;
    }
    // Cut inside the image data, it fails in both decoders.
    const std::size_t cut = file.size() - 40;
    EXPECT_THROW(png_decode(file.data(), cut), codecs::exception);
    EXPECT_THROW(decode_apng_frames(file.data(), cut), codecs::exception);
}

TEST(png_codec, encoder_refusals)
{
    const bytes pixels(24);
    // A zero or negative dimension gives an empty result, unlike the rows below, which throw.
    EXPECT_TRUE(png_encode({0, 2, 2}, pixels.data(), pixels.size()).empty());
    EXPECT_TRUE(png_encode({3, -1, 2}, pixels.data(), pixels.size()).empty());
    struct row {
        std::array<std::int32_t, 3> shape;
        std::size_t size;
    };
    // A 3 x 2 x 2 image has 12 samples, so only 12 bytes (8-bit) or 24 bytes (16-bit) fit. The
    // five-channel row has a matching 8-bit size, 5 * 2 * 2 = 20, so its channel count alone
    // causes the refusal.
    const row rows[] = {
        {{5, 2, 2}, 20}, // five channels
        {{3, 2, 2}, 11}, // fewer bytes than 8-bit samples
        {{3, 2, 2}, 13}, // between 8 and 16 bits
        {{3, 2, 2}, 36}, // 24-bit samples
    };
    for (const row& r : rows) {
        const bytes data(r.size);
        EXPECT_THROW(png_encode(r.shape, data.data(), data.size()), codecs::exception) << r.size;
    }
    const byte_vector eight = png_encode({3, 2, 2}, pixels.data(), 12);
    EXPECT_EQ(png_decode(eight.data(), eight.size()).bit_depth, 8u);
    const byte_vector sixteen = png_encode({3, 2, 2}, pixels.data(), 24);
    EXPECT_EQ(png_decode(sixteen.data(), sixteen.size()).bit_depth, 16u);
}

TEST(png_codec, truncated_and_mutated_files_fail_cleanly)
{
    const bytes pixels = pattern(32 * 24 * 3);
    const byte_vector encoded = png_encode({3, 24, 32}, pixels.data(), pixels.size());
    const bytes file = to_bytes(encoded);
    const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)png_decode(d, n); };
    expect_truncations_fail(file, cut_points(file.size()), decode, "png");
    std::vector<std::size_t> offsets;
    // Taking every third byte still spreads the mutations over the whole file with a third of the
    // decodes.
    for (std::size_t i = 0; i < file.size(); i += 3) {
        offsets.push_back(i);
    }
    expect_mutations_are_safe(file, offsets, decode, "png");
    // A header that claims far more pixels than the data holds is refused.
    bytes huge = raw_png(1, 1, 8, PNG_COLOR_TYPE_GRAY, bytes{0});
    // Width and height are both 0x000F4240, one million, in 8-bit gray, while the file holds data
    // for a single pixel.
    const bytes ihdr_data = {0x00, 0x0F, 0x42, 0x40, 0x00, 0x0F, 0x42, 0x40, 8, 0, 0, 0, 0};
    const bytes ihdr = png_chunk("IHDR", ihdr_data);
    // The new chunk replaces the old one right after the 8-byte signature. An IHDR chunk is 25
    // bytes whatever its values, so the chunks behind it stay in place.
    std::copy(ihdr.begin(), ihdr.end(), huge.begin() + 8);
    EXPECT_THROW(png_decode(huge.data(), huge.size()), codecs::exception);
    // Header reads of unreadable data report zeros.
    const png_header nothing = png_read_header(file.data(), 20);
    EXPECT_EQ(nothing.width + nothing.height + nothing.channels, 0u);
}

} // namespace
