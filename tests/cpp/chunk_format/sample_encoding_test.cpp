/*
 * Checks how a sample array becomes stored bytes under a compression identifier, and how a shape
 * is found again from stored bytes alone. The encoding tests build arrays from generated bytes
 * with array_of, pass them to encode_sample, then decode the result or read its header and compare
 * that with the input. The header tests hand encoded or arbitrary bytes to shape_from_header
 * instead. Refusals are pinned by exception type and, in most cases, by message text too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/exception.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using namespace chunk_test;
using id = codecs::compression;

// The size comparison has to come first: with text shorter than tail the unsigned subtraction
// would wrap, and compare would throw std::out_of_range. An empty tail matches any text.
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(sample_encoding, identifiers_without_an_encoder_keep_the_bytes)
{
    const bytes data = pattern(30);
    const nd::array sample = array_of(data, {5, 6}, nd::dtype::uint8);
    // Of the numbers 0 to 18 the list leaves out 1, 3, 10 and 18. The streamed c tells which
    // identifier failed, since they share one assertion.
    for (int c : {0, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17}) {
        EXPECT_EQ(to_bytes(chunk_format::encode_sample(sample, static_cast<id>(c))), data) << c;
    }
}

TEST(sample_encoding, identifiers_above_the_table_are_refused)
{
    const nd::array sample = array_of(pattern(4), {4}, nd::dtype::uint8);
    for (int c : {19, 200, 255}) {
        try {
            chunk_format::encode_sample(sample, static_cast<id>(c));
            // Reached when nothing was thrown. FAIL returns from the test, so the identifiers
            // after this one are then not tried.
            FAIL() << c;
        } catch (const chunk_format::compression_type_is_not_supported& e) {
            // The braces belong to the expected text: the identifier is not filled in.
            EXPECT_EQ(std::string(e.what()), "Compression type is not supported: {}");
        }
    }
}

TEST(sample_encoding, array_without_storage_is_refused)
{
    try {
        chunk_format::encode_sample(nd::array(), id::lz4);
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Null array");
    }
}

TEST(sample_encoding, payload_compressions_round_trip)
{
    const bytes data = pattern(1000);
    // 250 int32 values take 250 * 4 = 1000 bytes, so the array covers the whole pattern.
    const nd::array sample = array_of(data, {250}, nd::dtype::int32);
    const auto lz4 = chunk_format::encode_sample(sample, id::lz4);
    // The decoders get -1 where the expected 1000 could have stood, so the result does not depend
    // on the caller knowing the size.
    EXPECT_EQ(to_bytes(codecs::lz4_decompress(lz4.data(), lz4.size(), -1)), data);
    const auto zlib = chunk_format::encode_sample(sample, id::zlib);
    EXPECT_EQ(to_bytes(codecs::zlib_decompress(zlib.data(), zlib.size(), -1)), data);
}

TEST(sample_encoding, png_takes_height_width_and_channels_from_the_shape)
{
    struct case_t {
        icm::shape shape;
        nd::dtype dtype;
        std::uint32_t channels;
        std::uint32_t bit_depth;
    };
    const std::vector<case_t> cases = {
        {{3, 4}, nd::dtype::uint8, 1, 8}, // two dimensions: one channel
        {{3, 4, 1}, nd::dtype::uint8, 1, 8}, {{3, 4, 3}, nd::dtype::uint8, 3, 8},
        {{2, 5, 4}, nd::dtype::uint8, 4, 8}, {{2, 3, 1}, nd::dtype::uint16, 1, 16},
    };
    for (const auto& c : cases) {
        // The byte count follows from shape and type: {2, 3, 1} in uint16 gives 6 * 2 = 12 bytes,
        // {3, 4, 3} in uint8 gives 36.
        const bytes data = pattern(std::size_t(c.shape.volume()) * nd::dtype_size(c.dtype));
        const auto png = chunk_format::encode_sample(array_of(data, c.shape, c.dtype), id::png);
        const codecs::png_image image = codecs::png_decode(png.data(), png.size());
        EXPECT_EQ(image.height, c.shape[0]) << c.shape;
        EXPECT_EQ(image.width, c.shape[1]) << c.shape;
        EXPECT_EQ(image.channels, c.channels) << c.shape;
        EXPECT_EQ(image.bit_depth, c.bit_depth) << c.shape;
        // PNG is lossless, so the pixels must match byte for byte, for uint16 in the byte order of
        // the input as well.
        EXPECT_EQ(to_bytes(image.pixels), data) << c.shape;
    }
}

TEST(sample_encoding, jpeg_encodes_gray_and_colour_and_refuses_other_channels)
{
    for (std::size_t channels : {1, 3}) {
        const bytes data = gradient(16, 24, channels);
        const nd::array sample = array_of(data, {16, 24, std::int64_t(channels)}, nd::dtype::uint8);
        const auto jpeg = chunk_format::encode_sample(sample, id::jpeg);
        // JPEG is lossy, so the check stops at dimensions and component count and does not compare
        // pixel values.
        const codecs::jpeg_header h = codecs::jpeg_read_header(jpeg.data(), jpeg.size());
        EXPECT_EQ(h.height, 16u);
        EXPECT_EQ(h.width, 24u);
        EXPECT_EQ(h.components, channels);
    }
    const nd::array two_channels = array_of(gradient(4, 4, 2), {4, 4, 2}, nd::dtype::uint8);
    EXPECT_THROW(chunk_format::encode_sample(two_channels, id::jpeg), codecs::invalid_jpeg_channels);
}

TEST(sample_encoding, shape_from_header_by_identifier)
{
    const bytes pixels = gradient(6, 10, 3);
    const auto png = chunk_format::encode_sample(array_of(pixels, {6, 10, 3}, nd::dtype::uint8), id::png);
    const auto jpeg = chunk_format::encode_sample(array_of(pixels, {6, 10, 3}, nd::dtype::uint8), id::jpeg);
    const bytes other = pattern(1000);
    struct case_t {
        const std::uint8_t* data;
        std::size_t size;
        id compression;
        icm::shape expected;
    };
    // PNG and JPEG give height, width and channels; nii, nii_gz and dcm give {1}; stl and ply give
    // an empty shape. wav and mp3 give the byte count, 17 for mp3 because 17 is the size passed,
    // not the 1000 bytes of the buffer. The entries hold raw pointers, so png, jpeg and other must
    // outlive the table.
    const std::vector<case_t> cases = {
        {png.data(), png.size(), id::png, {6, 10, 3}},
        {jpeg.data(), jpeg.size(), id::jpeg, {6, 10, 3}},
        {other.data(), other.size(), id::nii, {1}},
        {other.data(), other.size(), id::nii_gz, {1}},
        {other.data(), other.size(), id::dcm, {1}},
        {other.data(), other.size(), id::wav, {1000}},
        {other.data(), 17, id::mp3, {17}},
        {other.data(), other.size(), id::stl, icm::shape()},
        {other.data(), other.size(), id::ply, icm::shape()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_format::shape_from_header(c.data, c.size, c.compression), c.expected) << int(c.compression);
    }
}

TEST(sample_encoding, shape_from_header_refuses_what_it_cannot_read)
{
    const bytes other = pattern(64);
    struct case_t {
        id compression;
        std::string tail;
    };
    // The message must end with the quoted format name or, for none and 19, with bare braces.
    const std::vector<case_t> cases = {
        {id::tiff, "\"tif\""},
        {id::jp2, "\"jp2\""},
        {id::bmp, "\"bmp\""},
        {id::apng, "\"apng\""},
        {id::mp4, "\"mp4\""},
        {id::none, "{}"},
        {static_cast<id>(19), "{}"},
        // Bytes whose image header cannot be read.
        {id::png, "\"png\""},
        {id::jpeg, "\"jpeg\""},
    };
    for (const auto& c : cases) {
        try {
            chunk_format::shape_from_header(other.data(), other.size(), c.compression);
            FAIL() << int(c.compression);
        } catch (const chunk_format::wrong_sample_compression& e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can match at index 0 alone, which makes this a
            // prefix test; a missing prefix gives npos.
            EXPECT_EQ(message.rfind("It is not possible to detect sample shape from the compression header: ", 0), 0u);
            EXPECT_TRUE(ends_with(message, c.tail)) << message;
        }
    }
}

} // namespace
