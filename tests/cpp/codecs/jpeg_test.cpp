/*
 * Checks the JPEG codec by round trips, by decoding a CMYK file, and by giving it refused
 * arguments and damaged files. JPEG is lossy, so pixels are compared within a tolerance, while
 * sizes and component counts must match exactly. The CMYK input comes straight from libjpeg, and
 * the other files come from jpeg_encode.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

#include "codecs/exception.hpp"
#include "codecs/jpeg_codec.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// A smooth image, so that a lossy round trip stays close to it.
bytes smooth(std::uint32_t width, std::uint32_t height, std::uint32_t channels)
{
    bytes out(std::size_t(width) * height * channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                // The slopes are gentle enough to avoid wrapping at the size used below: for 37 x
                // 21 with 3 channels the peak is 40 + 72 + 40 + 80 = 232. A wrap from 255 to 0
                // would make a hard edge that lossy coding blurs.
                out[(std::size_t(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>(40 + 2 * x + 2 * y + 40 * c);
            }
        }
    }
    return out;
}

int max_difference(const bytes& a, const bytes& b)
{
    int worst = 0;
    // Just the common length is compared, so callers must check that the sizes agree first; two
    // empty inputs give 0.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

// A uniform Adobe CMYK JPEG written with libjpeg's own compressor.
bytes cmyk_jpeg(std::uint32_t width, std::uint32_t height, const std::uint8_t cmyk[4])
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The error manager has to be in place before the compressor is created, since libjpeg reports
    // errors through it.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    // Starting from a null buffer makes libjpeg allocate and grow the output itself, so this
    // function must free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, so it is set first. Quality comes afterwards, or the
    // defaults would overwrite it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    bytes row(std::size_t(width) * 4);
    for (std::size_t x = 0; x < width; ++x) {
        std::copy(cmyk, cmyk + 4, row.begin() + static_cast<std::ptrdiff_t>(4 * x));
    }
    // jpeg_write_scanlines advances next_scanline, which ends the loop. The same row is sent each
    // time because the image is uniform.
    while (cinfo.next_scanline < height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer belongs to the caller and survives jpeg_destroy_compress, so it can still be
    // copied here before it is freed.
    bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

TEST(jpeg_codec, gray_and_rgb_round_trip)
{
    for (std::uint32_t channels : {1u, 3u}) {
        const std::uint32_t width = 37;
        const std::uint32_t height = 21;
        const bytes pixels = smooth(width, height, channels);
        // The byte put in beforehand shows that the encoder appends and does not overwrite. The
        // JPEG itself therefore starts at index 1.
        byte_vector file = {0xAA};
        jpeg_encode(pixels.data(), pixels.size(), width, height, file);
        ASSERT_GT(file.size(), 1u);
        EXPECT_EQ(file[0], 0xAA) << "output is appended";
        const std::uint8_t* jpeg = file.data() + 1;
        const std::size_t jpeg_size = file.size() - 1;
        const jpeg_header header = jpeg_read_header(jpeg, jpeg_size);
        EXPECT_EQ(header.components, channels);
        EXPECT_EQ(header.height, height);
        EXPECT_EQ(header.width, width);
        const image_data image = jpeg_decode(jpeg, jpeg_size);
        EXPECT_EQ(image.width, width);
        EXPECT_EQ(image.height, height);
        // Must hold before max_difference, which would ignore any missing tail.
        ASSERT_EQ(image.pixels.size(), pixels.size());
        EXPECT_LE(max_difference(to_bytes(image.pixels), pixels), 12) << channels;
    }
}

TEST(jpeg_codec, cmyk_decodes_to_rgb)
{
    const std::uint8_t cmyk[4] = {200, 100, 50, 180};
    const bytes file = cmyk_jpeg(16, 8, cmyk);
    EXPECT_EQ(jpeg_read_header(file.data(), file.size()).components, 4u);
    const image_data image = jpeg_decode(file.data(), file.size());
    ASSERT_EQ(image.pixels.size(), 16u * 8u * 3u);
    for (int c = 0; c < 3; ++c) {
        // Each colour is scaled by the black value, with larger stored numbers being brighter. For
        // 200 and 180 this is 180 - ((55 * 180) >> 8) = 180 - 38 = 142; the other two channels
        // give 72 and 36.
        const int expected = 180 - (((255 - cmyk[c]) * 180) >> 8);
        EXPECT_NEAR(image.pixels[c], expected, 3) << c;
    }
}

TEST(jpeg_codec, encoder_refusals)
{
    // Eight bytes over 2 x 2 pixels make two channels, a count the encoder takes from the sizes
    // and refuses.
    const bytes pixels(2 * 2 * 2);
    byte_vector out;
    try {
        jpeg_encode(pixels.data(), pixels.size(), 2, 2, out);
        ADD_FAILURE() << "two channels encoded";
    } catch (const invalid_jpeg_channels& e) {
        EXPECT_EQ(std::string(e.what()), "Unsuppoprted number of channels: 2");
    }
    // Seven bytes over two pixels are not a whole number of channels.
    EXPECT_THROW(jpeg_encode(pixels.data(), 7, 2, 1, out), codecs::exception);
    // An image of zero width is not an error and adds no output. The empty buffer also shows that
    // the two refusals above wrote nothing.
    jpeg_encode(pixels.data(), pixels.size(), 0, 2, out);
    EXPECT_TRUE(out.empty());
}

TEST(jpeg_codec, truncated_and_mutated_files_fail_cleanly)
{
    const bytes pixels = pattern(48 * 40 * 3);
    byte_vector encoded;
    jpeg_encode(pixels.data(), pixels.size(), 48, 40, encoded);
    const bytes file = to_bytes(encoded);
    const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)jpeg_decode(d, n); };
    // The last two bytes are the end marker, which the decoder does not need.
    expect_truncations_fail(file, cut_points(file.size() - 2, 200), decode, "jpeg");
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        offsets.push_back(i);
    }
    expect_mutations_are_safe(file, offsets, decode, "jpeg");
    // Ten bytes are too few to reach the frame header, and jpeg_read_header then returns zeros
    // where jpeg_decode would throw.
    const jpeg_header nothing = jpeg_read_header(file.data(), 10);
    EXPECT_EQ(nothing.components + nothing.width + nothing.height, 0u);
}

} // namespace
