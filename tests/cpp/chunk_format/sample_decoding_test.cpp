/*
 * Checks the two steps from stored bytes to arrays: decode_sample, which handles the bytes of one
 * sample, and decode_chunk_payload, which unpacks a chunk and works out where each sample lies.
 * The helpers `encoded` and `decode` wrap the library calls, so many cases are round trips; others
 * pass hand-made bytes or input cut at successive lengths. The cases pin down when the stored
 * shape and dtype are kept, when the content replaces them, and which error bad input raises.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using namespace chunk_test;
using id = codecs::compression;

// Takes the compression as a raw number rather than the enum, so tests can also pass values that
// no codec has. With `infer` set, the shape and compression given here are ignored for images.
nd::array decode(const bytes& data, const icm::shape& shape, nd::dtype dtype, std::uint8_t compression,
                 bool infer = false)
{
    return chunk_format::decode_sample(data.data(), data.size(), shape, infer, nd::to_code(dtype), compression);
}

bytes encoded(const bytes& pixels, const icm::shape& shape, nd::dtype dtype, std::uint8_t compression)
{
    return to_bytes(chunk_format::encode_sample(array_of(pixels, shape, dtype), static_cast<id>(compression)));
}

// Appends the four bytes as they lie in memory. Binary STL is little-endian, so they are right as
// they stand on a little-endian host.
void put_f32(bytes& out, float v)
{
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// A binary STL of one facet; the header may begin with any text.
bytes binary_stl(const std::string& header_text = "binary")
{
    // The text goes into a fixed 80-byte header, so it must not be longer than that; spaces fill
    // the rest.
    bytes out(80, ' ');
    std::memcpy(out.data(), header_text.data(), header_text.size());
    // The number of facets, 1, as a little-endian 32-bit integer.
    out.insert(out.end(), {1, 0, 0, 0});
    // The normal (0, 0, 1) comes first, then the corners (0, 0, 0), (1, 0, 0) and (0, 1, 0): 12
    // floats, 48 bytes.
    for (float v : {0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) {
        put_f32(out, v);
    }
    // The facet ends with a 16-bit attribute count of zero, which brings the file to 80 + 4 + 48 +
    // 2 = 134 bytes.
    out.insert(out.end(), {0, 0});
    return out;
}

TEST(sample_decoding, null_samples_by_shape)
{
    struct case_t {
        std::string name;
        icm::shape shape;
        bytes data;
        std::uint8_t compression;
        std::uint8_t ndim;
    };
    // The first row passes 7 bytes that are no PNG and still succeeds, so the shape has to be
    // looked at before the codec runs. A null of shape (0, 0, 0) keeps its three dimensions, while
    // the dynamic and the empty shape give none.
    const std::vector<case_t> cases = {
        {"zero extents whatever the bytes", {0, 0, 0}, pattern(7), code(id::png), 3},
        {"zero extents, raw", {0}, {}, code(id::none), 1},
        {"dynamic shape", icm::shape::dynamic(), pattern(4), code(id::none), 0},
        {"no dimensions and no bytes", {}, {}, code(id::lz4), 0},
    };
    for (const auto& c : cases) {
        const nd::array a = decode(c.data, c.shape, nd::dtype::float32, c.compression);
        EXPECT_TRUE(a.is_null_value()) << c.name;
        EXPECT_EQ(a.ndim(), c.ndim) << c.name;
        EXPECT_EQ(a.dtype(), nd::dtype::float32) << c.name;
    }
}

TEST(sample_decoding, raw_samples_keep_shape_and_dtype)
{
    // One zero extent among others makes an ordinary empty array; the null samples above have zero
    // in every extent.
    const nd::array empty = decode({}, {0, 5}, nd::dtype::int32, code(id::none));
    EXPECT_FALSE(empty.is_null_value());
    EXPECT_EQ(empty.shape(), icm::shape({0, 5}));

    const bytes four = {1, 0, 0, 0};
    // No dimensions but four bytes is a scalar; the same shape without bytes is null.
    const nd::array scalar = decode(four, {}, nd::dtype::int32, code(id::none));
    EXPECT_EQ(scalar.ndim(), 0);
    EXPECT_EQ(scalar.value<std::int32_t>(0), 1);

    const bytes data = pattern(24);
    // The video codes behave like no compression here: the 24 bytes come back untouched as 2 x 3
    // values of 4 bytes.
    for (std::uint8_t c : {code(id::none), code(id::mp4), code(id::mkv), code(id::avi)}) {
        const nd::array a = decode(data, {2, 3}, nd::dtype::int32, c);
        EXPECT_EQ(a.shape(), icm::shape({2, 3})) << int(c);
        EXPECT_EQ(bytes_of(a), data) << int(c);
    }
}

TEST(sample_decoding, payload_compressions_round_trip)
{
    const bytes data = pattern(40);
    for (std::uint8_t c : {code(id::lz4), code(id::zlib)}) {
        const nd::array a = decode(encoded(data, {10}, nd::dtype::float32, c), {10}, nd::dtype::float32, c);
        EXPECT_EQ(a.shape(), icm::shape({10}));
        EXPECT_EQ(a.dtype(), nd::dtype::float32);
        EXPECT_EQ(bytes_of(a), data);
    }
}

TEST(sample_decoding, audio_is_a_byte_string_of_its_encoded_size)
{
    const bytes data = pattern(1000);
    for (std::uint8_t c : {code(id::wav), code(id::mp3)}) {
        // The stored (5, 5) of float32 would be 100 bytes, yet the result has all 1000: the size
        // of the data replaces the shape, and the dtype becomes bytes. The pattern is no real
        // audio, so nothing is decoded.
        const nd::array a = decode(data, {5, 5}, nd::dtype::float32, c);
        EXPECT_EQ(a.dtype(), nd::dtype::bytes);
        EXPECT_EQ(a.shape(), icm::shape({1000}));
        EXPECT_EQ(bytes_of(a), data);
    }
}

TEST(sample_decoding, png_samples_are_cast_to_the_column_dtype)
{
    // 16-bit samples read for an 8-bit column keep their high byte; 16-bit
    // and wider columns take the values whole.
    std::vector<std::uint16_t> wide = {0x0001, 0x01FF, 0xC800, 0xFFFF, 0x1211, 0x6300};
    bytes wide_bytes(wide.size() * 2);
    std::memcpy(wide_bytes.data(), wide.data(), wide_bytes.size());
    const bytes png16 = encoded(wide_bytes, {2, 3, 1}, nd::dtype::uint16, code(id::png));
    const nd::array narrow = decode(png16, {2, 3, 1}, nd::dtype::uint8, code(id::png));
    EXPECT_EQ(narrow.dtype(), nd::dtype::uint8);
    // The high bytes are 0x00, 0x01, 0xC8, 0xFF, 0x12 and 0x63. The value 0x01FF gives 1, so the
    // low byte is dropped without rounding.
    EXPECT_EQ(bytes_of(narrow), (bytes{0, 1, 200, 255, 18, 99}));
    const nd::array signed_narrow = decode(png16, {2, 3, 1}, nd::dtype::int8, code(id::png));
    // The high byte of 0xC800 is 200, which as a signed byte is 200 - 256 = -56; 0x12 stays 18.
    EXPECT_EQ(signed_narrow.value<std::int8_t>(2), -56);
    EXPECT_EQ(signed_narrow.value<std::int8_t>(4), 18);
    const nd::array whole = decode(png16, {2, 3, 1}, nd::dtype::uint16, code(id::png));
    EXPECT_EQ(bytes_of(whole), wide_bytes);
    const nd::array wider = decode(png16, {2, 3, 1}, nd::dtype::uint32, code(id::png));
    EXPECT_EQ(wider.value<std::uint32_t>(2), 0xC800u);

    // An 8-bit 200 read for an int16 column is a signed byte first.
    const bytes png8 = encoded({200, 7}, {1, 2, 1}, nd::dtype::uint8, code(id::png));
    const nd::array signed16 = decode(png8, {1, 2, 1}, nd::dtype::int16, code(id::png));
    EXPECT_EQ(signed16.value<std::int16_t>(0), -56);
    EXPECT_EQ(signed16.value<std::int16_t>(1), 7);

    const nd::array as_float = decode(png8, {1, 2, 1}, nd::dtype::float32, code(id::png));
    // A float column takes the byte as unsigned, so the pixel that reads as -56 for int16 is 200
    // here.
    EXPECT_EQ(as_float.value<float>(0), 200.0f);

    EXPECT_THROW(decode(png8, {1, 2, 1}, nd::dtype::unknown, code(id::png)), nd::unknown_dtype);
}

TEST(sample_decoding, inferred_images_take_the_decoded_shape)
{
    const bytes rgb = gradient(6, 9, 3);
    const bytes png = encoded(rgb, {6, 9, 3}, nd::dtype::uint8, code(id::png));
    // JPEG is lossy, so the loop compares only shape and dtype; the exact pixels are checked for
    // the PNG alone.
    const bytes jpeg = encoded(rgb, {6, 9, 3}, nd::dtype::uint8, code(id::jpeg));
    struct case_t {
        std::string name;
        const bytes* data;
        icm::shape expected;
    };
    for (const auto& c : std::vector<case_t>{{"png", &png, {6, 9, 3}}, {"jpeg", &jpeg, {6, 9, 3}}}) {
        // The stored shape and compression are ignored when inferring.
        const nd::array a = decode(*c.data, {1}, nd::dtype::uint8, code(id::none), true);
        EXPECT_EQ(a.shape(), c.expected) << c.name;
        EXPECT_EQ(a.dtype(), nd::dtype::uint8) << c.name;
    }
    EXPECT_EQ(bytes_of(decode(png, {1}, nd::dtype::uint8, code(id::none), true)), rgb);
    // A plain PNG stored as an animation is one frame of its first channel.
    const nd::array frames = decode(png, {6, 9, 1}, nd::dtype::uint8, code(id::apng));
    bytes red;
    // Pixels are stored as interleaved RGB, so every third byte from 0 is the first channel: 54 of
    // the 162 bytes, which fills the shape (6, 9, 1).
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        red.push_back(rgb[i]);
    }
    EXPECT_EQ(bytes_of(frames), red);
}

TEST(sample_decoding, meshes_are_routed_by_their_content)
{
    for (const auto& stl : {binary_stl(), binary_stl("solid but binary")}) {
        const bytes data = stl;
        // Only the second file begins with an s. It is a complete binary STL, but its opening word
        // alone sends it to the ASCII reader, so just the object dtype is checked.
        if (data[0] == 's') {
            // Bytes beginning with "solid" are read as ASCII STL: this one holds no facets.
            const nd::array a = decode(data, {}, nd::dtype::uint8, code(id::stl));
            EXPECT_EQ(a.dtype(), nd::dtype::object);
            continue;
        }
        const nd::array a = decode(data, {}, nd::dtype::uint8, code(id::stl));
        ASSERT_EQ(a.dtype(), nd::dtype::object);
        const nd::dict d = a.value<nd::dict>(0);
        EXPECT_TRUE(d.contains("vertices"));
        EXPECT_TRUE(d.contains("triangles"));
        EXPECT_TRUE(d.contains("normals"));
        EXPECT_FALSE(d.contains("colors"));
        // One facet is one row of three vertex indexes.
        EXPECT_EQ(d.at("triangles").shape(), icm::shape({1, 3}));
    }
    // Neither STL nor PLY: the raw bytes of the stored shape.
    const bytes other = pattern(10);
    for (std::uint8_t c : {code(id::stl), code(id::ply)}) {
        const nd::array raw = decode(other, {10}, nd::dtype::uint8, c);
        EXPECT_EQ(raw.dtype(), nd::dtype::uint8);
        EXPECT_EQ(bytes_of(raw), other);
    }
}

TEST(sample_decoding, unknown_identifiers_are_refused)
{
    EXPECT_THROW(decode(pattern(8), {8}, nd::dtype::uint8, 19), chunk_format::compression_type_is_not_supported);
}

TEST(sample_decoding, decoded_bytes_fewer_than_the_shape_are_refused)
{
    struct case_t {
        std::string name;
        bytes data;
        icm::shape shape;
        std::uint8_t compression;
    };
    // The dtype is int32 in the check below, so 8 bytes fall short of the 16 that shape (4) needs.
    // The images lack channels instead: 6 values where (2, 3, 3) needs 18, and 64 where (8, 8, 3)
    // needs 192.
    const std::vector<case_t> cases = {
        {"raw", pattern(8), {4}, code(id::none)},
        {"lz4", encoded(pattern(8), {8}, nd::dtype::uint8, code(id::lz4)), {4}, code(id::lz4)},
        {"zlib", encoded(pattern(8), {8}, nd::dtype::uint8, code(id::zlib)), {4}, code(id::zlib)},
        {"png", encoded(pattern(6), {2, 3}, nd::dtype::uint8, code(id::png)), {2, 3, 3}, code(id::png)},
        {"jpeg", encoded(gradient(8, 8, 1), {8, 8}, nd::dtype::uint8, code(id::jpeg)), {8, 8, 3}, code(id::jpeg)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decode(c.data, c.shape, nd::dtype::int32, c.compression), chunk_format::chunk_corrupted) << c.name;
    }
}

// Every prefix of an encoded sample fails with an error; none decodes.
TEST(sample_decoding, truncated_samples_fail)
{
    const bytes pixels = gradient(8, 8, 3);
    struct case_t {
        std::string name;
        bytes data;
        icm::shape shape;
        std::uint8_t compression;
    };
    const std::vector<case_t> cases = {
        {"png", encoded(pixels, {8, 8, 3}, nd::dtype::uint8, code(id::png)), {8, 8, 3}, code(id::png)},
        {"jpeg", encoded(pixels, {8, 8, 3}, nd::dtype::uint8, code(id::jpeg)), {8, 8, 3}, code(id::jpeg)},
        {"lz4", encoded(pattern(192), {192}, nd::dtype::uint8, code(id::lz4)), {192}, code(id::lz4)},
        {"zlib", encoded(pattern(192), {192}, nd::dtype::uint8, code(id::zlib)), {192}, code(id::zlib)},
        {"raw", pixels, {8, 8, 3}, code(id::none)},
    };
    for (const auto& c : cases) {
        // The whole sample must decode first; otherwise a broken input would throw at each cut and
        // the loop would prove nothing.
        ASSERT_NO_THROW(decode(c.data, c.shape, nd::dtype::uint8, c.compression)) << c.name;
        // There is one decode for each length, so the running time grows quickly with the encoded
        // size and the inputs should stay small. The empty prefix is not tried.
        for (std::size_t cut = 1; cut < c.data.size(); ++cut) {
            // A fresh allocation of exactly `cut` bytes, so that a read past it is caught.
            const bytes prefix(c.data.begin(), c.data.begin() + std::ptrdiff_t(cut));
            EXPECT_ANY_THROW(decode(prefix, c.shape, nd::dtype::uint8, c.compression)) << c.name << " cut " << cut;
        }
    }
}

TEST(chunk_payload, decode_once_per_chunk_by_chunk_compression)
{
    const bytes data = pattern(40);
    const std::vector<nd::array> samples = {array_of({data.begin(), data.begin() + 16}, {4}, nd::dtype::float32),
                                            array_of({data.begin() + 16, data.begin() + 32}, {4}, nd::dtype::float32),
                                            array_of({data.begin() + 32, data.end()}, {2}, nd::dtype::float32)};
    const auto chunk = write_chunk(code(id::lz4), 0, samples);
    const auto loaded = chunk_format::impl::decode_chunk_payload(
        base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size())), code(id::lz4),
        nd::dtype::float32);
    // Offsets for this chunk count from the header's payload offset, not from zero.
    const std::uint32_t p = static_cast<std::uint32_t>(loaded.header.payload_offset);
    // Three samples need four offsets, since sample i runs from entry i to entry i + 1. The sizes
    // are 4, 4 and 2 floats, or 16, 16 and 8 bytes.
    EXPECT_EQ(std::vector<std::uint32_t>(loaded.offsets.begin(), loaded.offsets.end()),
              (std::vector<std::uint32_t>{p, p + 16, p + 32, p + 40}));
    // This is the size of the payload after LZ4 is undone, without the header.
    EXPECT_EQ(loaded.loaded_bytes, 40u);
    EXPECT_EQ(to_bytes(chunk_format::byte_vector(loaded.sample(2).begin(), loaded.sample(2).end())),
              bytes(data.begin() + 32, data.end()));
    // Sample 3 would need a fifth offset; the index is refused instead of read past the end.
    EXPECT_THROW((void)loaded.sample(3), chunk_format::chunk_corrupted);
}

TEST(chunk_payload, image_chunk_offsets_follow_the_shapes)
{
    // Two (2, 2, 3) samples stored as one PNG of their 24 pixel bytes.
    icm::vector<chunk_format::shape_run> shapes;
    icm::vector<chunk_format::byte_run> byte_runs;
    chunk_format::append_shape_run(shapes, {2, 2, 3});
    chunk_format::append_shape_run(shapes, {2, 2, 3});
    chunk_format::append_byte_run(byte_runs, 12);
    chunk_format::append_byte_run(byte_runs, 12);
    chunk_format::byte_vector chunk;
    // The header has to be written before the PNG is appended, because the payload begins where
    // the header ends.
    chunk_format::write_plain_header(chunk, chunk_format::chunk_version, shapes, byte_runs);
    const bytes pixels = pattern(24);
    // The samples are stacked along the first axis, so two of 2 rows become one image of 4 rows.
    const auto png = chunk_format::encode_sample(array_of(pixels, {4, 2, 3}, nd::dtype::uint8), id::png);
    chunk.insert(chunk.end(), png.begin(), png.end());
    const auto loaded = chunk_format::impl::decode_chunk_payload(
        base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size())), code(id::png),
        nd::dtype::uint8);
    // Unlike the LZ4 chunk, the offsets start at zero, because they index the decoded pixels. The
    // step is 2 * 2 * 3 = 12 bytes.
    EXPECT_EQ(std::vector<std::uint32_t>(loaded.offsets.begin(), loaded.offsets.end()),
              (std::vector<std::uint32_t>{0, 12, 24}));
    EXPECT_EQ(bytes(loaded.sample(1).begin(), loaded.sample(1).end()), bytes(pixels.begin() + 12, pixels.end()));
}

TEST(chunk_payload, other_chunk_compressions_are_refused)
{
    // The chunk itself is well formed and uncompressed, so the refusal can only come from the
    // compression code passed with it.
    const auto chunk = write_chunk(0, 0, {array_of(pattern(4), {4}, nd::dtype::uint8)});
    const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    for (std::uint8_t c : {code(id::tiff), code(id::apng), code(id::bmp), std::uint8_t(19), std::uint8_t(255)}) {
        try {
            chunk_format::impl::decode_chunk_payload(buffer, c, nd::dtype::uint8);
            FAIL() << int(c);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported chunk compression");
        }
    }
    // Without chunk compression the stored payload is used in place.
    const auto plain = chunk_format::impl::decode_chunk_payload(buffer, 0, nd::dtype::uint8);
    // Equal addresses show that the payload is a view into the buffer and not a copy.
    EXPECT_EQ(plain.payload.data(), buffer.data() + plain.header.payload_offset);
    // Here the count takes in the whole chunk with its header, while the LZ4 chunk counts only its
    // unpacked payload.
    EXPECT_EQ(plain.loaded_bytes, chunk.size());
}

// Every prefix of a stored chunk fails to load or to yield its samples.
TEST(chunk_payload, truncated_chunks_fail)
{
    struct encoding {
        std::uint8_t chunk;
        std::uint8_t sample;
    };
    const std::vector<nd::array> samples = {array_of(pattern(24, 1), {2, 3}, nd::dtype::int32),
                                            array_of(pattern(8, 2), {1, 2}, nd::dtype::int32),
                                            array_of(pattern(40, 3), {2, 5}, nd::dtype::int32)};
    // Each pair names the chunk's and the sample's compression. No pair uses both, so a failure
    // points to one layer.
    const std::vector<encoding> encodings = {
        {0, 0}, {code(id::lz4), 0}, {code(id::zlib), 0}, {0, code(id::lz4)}, {0, code(id::zlib)}};
    for (const auto& e : encodings) {
        const auto chunk = write_chunk(e.chunk, e.sample, samples);
        // Reading the uncut chunk first shows that the encoding works, so the throws below are due
        // to the cut.
        ASSERT_EQ(read_chunk(chunk, e.chunk, e.sample, nd::dtype::int32).size(), 3u);
        // The cuts start at 0, so an empty chunk is covered too, and go on through header and
        // payload up to one missing byte.
        for (std::size_t cut = 0; cut < chunk.size(); ++cut) {
            const chunk_format::byte_vector prefix(chunk.begin(), chunk.begin() + std::ptrdiff_t(cut));
            EXPECT_ANY_THROW(read_chunk(prefix, e.chunk, e.sample, nd::dtype::int32))
                << int(e.chunk) << "/" << int(e.sample) << " cut " << cut;
        }
    }
}

} // namespace
