/*
 * Builds small animated PNG files chunk by chunk and checks the frames that decode_apng_frames
 * composes from them. Frame pixels are run through the project's PNG encoder, their IDAT data is
 * lifted out by idat_data, and apng_builder wraps it in IDAT or fdAT chunks behind the matching
 * frame controls. The decoder returns the red channel alone, with the values of all frames for one
 * pixel side by side, which is why red_at and frame_count do the indexing. The order of the
 * builder calls is the order of the chunks in the file.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/apng_codec.hpp"
#include "codecs/apng_frame_reader.hpp"
#include "codecs/exception.hpp"
#include "codecs/png_codec.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// The canvas size, which apng_builder writes into each IHDR. Width and height differ so that
// swapping them would show up in the checks.
constexpr std::uint32_t W = 6;
constexpr std::uint32_t H = 5;

// An RGBA frame of one colour.
bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t red, std::uint8_t alpha = 255)
{
    bytes out;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Green and blue differ from red for the colours used below, so a result taken from the
        // wrong channel would not match.
        out.insert(out.end(), {red, std::uint8_t(red / 2), 7, alpha});
    }
    return out;
}

// Reads four bytes, highest first; the caller must make sure that at + 3 is inside b. The casts
// come before the shifts because a byte of 0x80 or more, promoted to int and shifted by 24, would
// not fit.
std::uint32_t be32_at(const bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// The IDAT data of an RGBA frame encoded by the PNG encoder.
bytes idat_data(std::uint32_t w, std::uint32_t h, const bytes& rgba)
{
    // The shape given to the encoder is in the order channels, height, width, unlike the
    // width-first arguments here.
    const byte_vector png = png_encode({4, std::int32_t(h), std::int32_t(w)}, rgba.data(), rgba.size());
    const bytes file = to_bytes(png);
    bytes data;
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, so the data begins at at + 8 and the next chunk at at + length +
    // 12. The pieces are joined because an encoder may split one stream over several IDAT chunks.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32_at(file, at);
        if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "IDAT") {
            data.insert(data.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        }
        at += length + 12;
    }
    return data;
}

// One animation frame: size, offset on the canvas, and the fcTL codes. Dispose 0 leaves the
// canvas, 1 clears the frame's rectangle and 2 restores what was there before; blend 0 overwrites
// and 1 composes by alpha. rgba holds w * h * 4 bytes, and may be empty when just fctl is called
// with the frame.
struct frame {
    std::uint32_t w, h, x, y;
    std::uint8_t dispose, blend;
    bytes rgba;
};

// Appends chunks to one growing file, starting with the signature and an IHDR for a W x H canvas.
// Nothing is validated, so a test can produce a frame count, size or offset that does not fit the
// data. fcTL and fdAT draw from the same sequence counter, as the format demands.
class apng_builder {
public:
    apng_builder()
    {
        file_ = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        bytes ihdr;
        put_be32(ihdr, W);
        put_be32(ihdr, H);
        // The rest of the 13-byte IHDR: 8 bits per channel, colour type 6 for RGBA, then default
        // compression and filter and no interlacing.
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
        append(file_, png_chunk("IHDR", ihdr));
    }
    apng_builder& actl(std::uint32_t frames)
    {
        bytes d;
        put_be32(d, frames);
        // A play count of 0 means that the animation loops forever.
        put_be32(d, 0);
        append(file_, png_chunk("acTL", d));
        return *this;
    }
    apng_builder& fctl(const frame& f)
    {
        bytes d;
        put_be32(d, sequence_++);
        put_be32(d, f.w);
        put_be32(d, f.h);
        put_be32(d, f.x);
        put_be32(d, f.y);
        // The delay is two 16-bit numbers, 1 and 10, a tenth of a second; the disposal and blend
        // codes close the 26 bytes.
        d.insert(d.end(), {0, 1, 0, 10, f.dispose, f.blend});
        append(file_, png_chunk("fcTL", d));
        return *this;
    }
    apng_builder& idat(const frame& f)
    {
        append(file_, png_chunk("IDAT", idat_data(f.w, f.h, f.rgba)));
        return *this;
    }
    apng_builder& fdat(const frame& f)
    {
        bytes d;
        // An fdAT chunk is IDAT data with a sequence number in front. It is numbered after the
        // fcTL before it, so animation_frame uses two numbers per call.
        put_be32(d, sequence_++);
        append(d, idat_data(f.w, f.h, f.rgba));
        append(file_, png_chunk("fdAT", d));
        return *this;
    }
    apng_builder& animation_frame(const frame& f) { return fctl(f).fdat(f); }
    // Appends IEND and returns a copy of the file. It must come last, and once, because another
    // call would append a second IEND.
    bytes end()
    {
        append(file_, png_chunk("IEND", {}));
        return file_;
    }

private:
    bytes file_;
    std::uint32_t sequence_ = 0;
};

// Red channel of frame f at (x, y) in the decoded result.
std::uint8_t red_at(const image_data& image, std::size_t frames, std::size_t f, std::uint32_t x, std::uint32_t y)
{
    // With two frames and a width of 6, frame 1 at (3, 1) is at (1 * 6 + 3) * 2 + 1 = 19.
    return image.pixels[(std::size_t(y) * image.width + x) * frames + f];
}

std::size_t frame_count(const image_data& image)
{
    return image.pixels.size() / (std::size_t(image.width) * image.height);
}

const frame full_a{W, H, 0, 0, 0, 0, solid(W, H, 100)};

TEST(apng_frames, plain_png_is_one_frame_of_its_red_channel)
{
    bytes rgb;
    for (std::uint32_t i = 0; i < W * H; ++i) {
        rgb.insert(rgb.end(), {std::uint8_t(i * 3), 9, 9});
    }
    const byte_vector file = png_encode({3, H, W}, rgb.data(), rgb.size());
    const image_data image = decode_apng_frames(file.data(), file.size());
    EXPECT_EQ(image.width, W);
    EXPECT_EQ(image.height, H);
    ASSERT_EQ(image.pixels.size(), std::size_t(W) * H);
    for (std::uint32_t i = 0; i < W * H; ++i) {
        EXPECT_EQ(image.pixels[i], i * 3);
    }
}

TEST(apng_frames, sixteen_bit_gray_is_reduced_to_eight_bit_rgba)
{
    const bytes gray16 = pattern(W * H * 2);
    const byte_vector file = png_encode({1, H, W}, gray16.data(), gray16.size());
    const image_data image = decode_apng_frames(file.data(), file.size());
    ASSERT_EQ(image.pixels.size(), std::size_t(W) * H);
    for (std::size_t p = 0; p < std::size_t(W) * H; ++p) {
        // Stripping 16 bits keeps the high byte (the second, little-endian).
        EXPECT_EQ(image.pixels[p], gray16[2 * p + 1]) << p;
    }
}

TEST(apng_frames, frame_order_and_interleaving)
{
    const frame b{2, 2, 3, 1, 0, 0, solid(2, 2, 200)};
    struct row {
        const char* name;
        bytes file;
    };
    // fcTL before IDAT: the IDAT image is frame 0 of the animation.
    const bytes before = apng_builder().actl(2).fctl(full_a).idat(full_a).animation_frame(b).end();
    // fcTL after IDAT: the IDAT image is still finished first.
    const bytes after = apng_builder().actl(1).idat(full_a).animation_frame(b).end();
    for (const row& r : {row{"fcTL before IDAT", before}, row{"fcTL after IDAT", after}}) {
        const image_data image = decode_apng_frames(r.file.data(), r.file.size());
        // Both files give two frames although the second one's acTL says 1. Without an fcTL before
        // it, the IDAT image is not counted there, yet it still comes out as frame 0.
        ASSERT_EQ(frame_count(image), 2u) << r.name;
        EXPECT_EQ(image.pixels.size(), std::size_t(W) * H * 2);
        // b covers columns 3 to 4 and rows 1 to 2. (3, 1) and (4, 2) are its opposite corners,
        // while (0, 0) and (5, 4) lie outside and keep the colour of full_a.
        EXPECT_EQ(red_at(image, 2, 0, 3, 1), 100) << r.name;
        EXPECT_EQ(red_at(image, 2, 1, 3, 1), 200) << r.name;
        EXPECT_EQ(red_at(image, 2, 1, 4, 2), 200) << r.name;
        EXPECT_EQ(red_at(image, 2, 1, 0, 0), 100) << r.name;
        EXPECT_EQ(red_at(image, 2, 1, 5, 4), 100) << r.name;
    }
}

TEST(apng_frames, dispose_operations)
{
    const frame small_b_background{2, 2, 1, 1, 1, 0, solid(2, 2, 200)};
    const frame small_b_previous{2, 2, 1, 1, 2, 0, solid(2, 2, 200)};
    // Lies clear of the 2 x 2 rectangle at (1, 1), so what frame 2 shows at (1, 1) is the effect
    // of the disposal alone.
    const frame small_c{2, 2, 3, 2, 0, 0, solid(2, 2, 50)};
    const frame full_a_background{W, H, 0, 0, 1, 0, solid(W, H, 100)};
    const frame full_a_previous{W, H, 0, 0, 2, 0, solid(W, H, 100)};

    // Background: the frame's rectangle is cleared for the next frame.
    const bytes background = apng_builder()
                                 .actl(3)
                                 .fctl(full_a)
                                 .idat(full_a)
                                 .animation_frame(small_b_background)
                                 .animation_frame(small_c)
                                 .end();
    image_data image = decode_apng_frames(background.data(), background.size());
    ASSERT_EQ(frame_count(image), 3u);
    EXPECT_EQ(red_at(image, 3, 2, 1, 1), 0);
    EXPECT_EQ(red_at(image, 3, 2, 0, 0), 100);
    EXPECT_EQ(red_at(image, 3, 2, 3, 2), 50);

    // Previous: the next frame starts from the canvas before that frame.
    const bytes previous = apng_builder()
                               .actl(3)
                               .fctl(full_a)
                               .idat(full_a)
                               .animation_frame(small_b_previous)
                               .animation_frame(small_c)
                               .end();
    image = decode_apng_frames(previous.data(), previous.size());
    ASSERT_EQ(frame_count(image), 3u);
    EXPECT_EQ(red_at(image, 3, 1, 1, 1), 200);
    // Frame 1 still shows 200 here, so the restore happens after that frame is output and before
    // the next one is drawn.
    EXPECT_EQ(red_at(image, 3, 2, 1, 1), 100);
    EXPECT_EQ(red_at(image, 3, 2, 3, 2), 50);

    // The first animation frame treats "previous" as "background".
    for (const frame& first : {full_a_background, full_a_previous}) {
        const bytes file = apng_builder().actl(2).fctl(first).idat(first).animation_frame(small_c).end();
        image = decode_apng_frames(file.data(), file.size());
        ASSERT_EQ(frame_count(image), 2u);
        EXPECT_EQ(red_at(image, 2, 0, 0, 0), 100);
        // There is no earlier canvas to return to, so both codes clear the full-canvas first frame
        // to 0, not to 100.
        EXPECT_EQ(red_at(image, 2, 1, 0, 0), 0);
        EXPECT_EQ(red_at(image, 2, 1, 3, 2), 50);
    }
}

TEST(apng_frames, blending_over)
{
    const frame half{W, H, 0, 0, 0, 1, solid(W, H, 250, 128)};
    const frame transparent{2, 2, 0, 0, 0, 1, solid(2, 2, 10, 0)};
    const bytes file =
        apng_builder().actl(3).fctl(full_a).idat(full_a).animation_frame(half).animation_frame(transparent).end();
    const image_data image = decode_apng_frames(file.data(), file.size());
    ASSERT_EQ(frame_count(image), 3u);
    // Alpha 128 over an opaque canvas: the source weighs 128 * 255 = 32640, the canvas (255 - 128)
    // * 255 = 32385, and together they make 255 * 255 = 65025. The result is 11398500 / 65025, cut
    // to 175.
    const int expected = (250 * 32640 + 100 * 32385) / 65025;
    EXPECT_EQ(red_at(image, 3, 1, 2, 2), expected);
    EXPECT_EQ(red_at(image, 3, 2, 0, 0), expected) << "alpha 0 keeps the canvas";

    // The building block itself, with the canvas alpha.
    std::uint8_t canvas_pixel[4] = {100, 100, 100, 255};
    const std::uint8_t source_pixel[4] = {250, 250, 250, 128};
    std::uint8_t* canvas_rows[1] = {canvas_pixel};
    const std::uint8_t* frame_rows[1] = {source_pixel};
    // A single pixel at the origin composed in place, so canvas_pixel holds both the input canvas
    // and the result.
    apng_compose_frame(canvas_rows, frame_rows, true, 0, 0, 1, 1);
    EXPECT_EQ(canvas_pixel[0], expected);
    EXPECT_EQ(canvas_pixel[3], 128 + (127 * 255) / 255);
}

TEST(apng_frames, frame_chunks_without_animation_are_ignored)
{
    const frame b{2, 2, 0, 0, 0, 0, solid(2, 2, 200)};
    // There is no acTL, so the file counts as a still image and the later fcTL and fdAT must not
    // add a frame.
    const bytes file = apng_builder().idat(full_a).animation_frame(b).end();
    const image_data image = decode_apng_frames(file.data(), file.size());
    EXPECT_EQ(frame_count(image), 1u);
    EXPECT_EQ(image.pixels[0], 100);
}

TEST(apng_frames, malformed_files_fail_cleanly)
{
    const frame b{2, 2, 3, 1, 0, 0, solid(2, 2, 200)};
    const bytes file = apng_builder().actl(3).fctl(full_a).idat(full_a).animation_frame(b).animation_frame(b).end();
    const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)decode_apng_frames(d, n); };
    std::vector<std::size_t> cuts;
    // Each proper prefix is listed, down to the empty file and up to the one that lacks just the
    // last byte of IEND.
    for (std::size_t n = 0; n < file.size(); ++n) {
        cuts.push_back(n);
    }
    expect_truncations_fail(file, cuts, decode, "apng");
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < file.size(); ++i) {
        offsets.push_back(i);
    }
    expect_mutations_are_safe(file, offsets, decode, "apng");

    // 3 + 4 = 7 goes past both the width of 6 and the height of 5.
    const frame outside{4, 4, 3, 3, 0, 0, solid(4, 4, 1)};
    const bytes out_of_canvas = apng_builder().actl(2).fctl(full_a).idat(full_a).animation_frame(outside).end();
    EXPECT_THROW(decode_apng_frames(out_of_canvas.data(), out_of_canvas.size()), codecs::exception);
    // A frame control whose size differs from its frame data.
    const frame lying{3, 3, 0, 0, 0, 0, {}};
    const frame small{2, 2, 0, 0, 0, 0, solid(2, 2, 1)};
    // The control announces 3 x 3 pixels, 3 * (1 + 12) = 39 bytes with filter bytes, but the data
    // inflates to 2 * (1 + 8) = 18.
    const bytes mismatch = apng_builder().actl(2).fctl(full_a).idat(full_a).fctl(lying).fdat(small).end();
    EXPECT_THROW(decode_apng_frames(mismatch.data(), mismatch.size()), codecs::exception);
}

} // namespace
