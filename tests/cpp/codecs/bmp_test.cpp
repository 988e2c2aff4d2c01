/*
 * Writes bitmap files from a small layout description and checks what bmp_decode returns or
 * refuses. make_bmp turns a bmp_layout and rows of raw bytes into a complete file, without
 * checking that they fit together, so the same function serves good and damaged files. The
 * decoding tests compare pixels after the bottom-up rows are turned over and BGR is reordered to
 * RGB. The refusal tests change one property at a time and pin both exception type and message
 * through expect_error.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/bmp_codec.hpp"
#include "codecs/exception.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// The defaults describe a 3 x 2 image of 24 bits with a 40-byte info header. The masks are in the
// order red, green, blue, alpha and describe BGRA bytes. Masks and colour space reach the file
// just when info_size leaves room for them.
struct bmp_layout {
    std::int32_t width = 3;
    std::int32_t height = 2;
    std::uint16_t bits = 24;
    std::uint32_t info_size = 40;
    std::uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    std::uint32_t colour_space = 0x73524742u;
    std::uint16_t palette_entries = 0;
};

// A bitmap file per the format: file header, info header, optional palette,
// then `stored_rows` (bottom row first) padded to 4 bytes each.
bytes make_bmp(const bmp_layout& l, const std::vector<bytes>& stored_rows)
{
    bytes info;
    put_le32(info, l.info_size);
    put_le32(info, static_cast<std::uint32_t>(l.width));
    put_le32(info, static_cast<std::uint32_t>(l.height));
    put_le16(info, 1);
    put_le16(info, l.bits);
    // The 32-bit files declare bit fields, which makes the masks count; the other depths declare
    // plain rows.
    put_le32(info, l.bits == 32 ? 3 : 0); // BI_BITFIELDS for 32-bit
    put_le32(info, 0);
    put_le32(info, 2835);
    put_le32(info, 2835);
    put_le32(info, l.palette_entries);
    put_le32(info, 0);
    for (std::uint32_t mask : l.masks) {
        put_le32(info, mask);
    }
    put_le32(info, l.colour_space);
    // 60 bytes have been written by now. Resizing cuts them to a 40-byte or 12-byte header, which
    // drops the masks and the colour space, or fills a 124-byte header with zeros.
    info.resize(l.info_size, 0);
    bytes palette;
    for (std::uint16_t i = 0; i < l.palette_entries; ++i) {
        put_le32(palette, 0x00102030u * (i + 1u));
    }
    bytes pixels;
    for (const bytes& row : stored_rows) {
        append(pixels, row);
        // Pads to the next multiple of 4: 9 bytes become (9 + 3) / 4 * 4 = 12. Rounding the
        // running total works because the rows before it already end on such a multiple.
        pixels.resize((pixels.size() + 3) / 4 * 4, 0);
    }
    // The file header takes 14 bytes, so pixels start at 14 + 40 = 54 by default, and at 70 with
    // four palette entries of 4 bytes.
    const std::uint32_t offset = 14 + l.info_size + static_cast<std::uint32_t>(palette.size());
    bytes file = {'B', 'M'};
    put_le32(file, offset + static_cast<std::uint32_t>(pixels.size()));
    put_le32(file, 0);
    put_le32(file, offset);
    append(file, info);
    append(file, palette);
    append(file, pixels);
    return file;
}

TEST(bmp_codec, decodes_supported_layouts)
{
    // 24-bit, width 3: stored stride 12 for 9 pixel bytes, BGR, bottom row first.
    const bytes bottom = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const bytes top = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    const bytes file24 = make_bmp({}, {bottom, top});
    ASSERT_EQ(file24.size(), 54u + 24u);
    const image_data rgb = bmp_decode(file24.data(), file24.size());
    EXPECT_EQ(rgb.width, 3u);
    EXPECT_EQ(rgb.height, 2u);
    // The top row was stored last and comes out first, and each triple is reversed: 11, 12, 13
    // turns into 13, 12, 11. The padding bytes are gone.
    EXPECT_EQ(to_bytes(rgb.pixels), (bytes{13, 12, 11, 16, 15, 14, 19, 18, 17, 3, 2, 1, 6, 5, 4, 9, 8, 7}));

    bmp_layout v5;
    v5.bits = 32;
    v5.info_size = 124;
    v5.width = 2;
    v5.height = 1;
    const bytes file32 = make_bmp(v5, {{1, 2, 3, 4, 5, 6, 7, 8}});
    // Blue and red change places while the fourth byte, alpha, stays where it is.
    EXPECT_EQ(to_bytes(bmp_decode(file32.data(), file32.size()).pixels), (bytes{3, 2, 1, 4, 7, 6, 5, 8}));

    bmp_layout indexed;
    indexed.bits = 8;
    indexed.width = 5;
    indexed.height = 2;
    indexed.palette_entries = 4;
    const bytes file8 = make_bmp(indexed, {{0, 1, 2, 3, 0}, {3, 3, 2, 1, 0}});
    // The result holds the palette indices themselves, not the colours they stand for. Each row of
    // 5 is stored in 8 bytes.
    EXPECT_EQ(to_bytes(bmp_decode(file8.data(), file8.size()).pixels), (bytes{3, 3, 2, 1, 0, 0, 1, 2, 3, 0}));

    bmp_layout empty;
    empty.height = 0;
    // The headers alone take 54 bytes. The temporary file lives until the end of the full
    // expression, so its data pointer is valid during the decode.
    EXPECT_TRUE(bmp_decode(make_bmp(empty, {}).data(), 54).pixels.empty());
}

template <typename Error>
void expect_error(const bytes& file, const std::string& message, const std::string& name)
{
    // Error is caught before std::exception, so an exception of another type is reported as a
    // wrong error and does not escape. The failures are non-fatal, which lets the remaining
    // refusals run.
    try {
        (void)bmp_decode(file.data(), file.size());
        ADD_FAILURE() << name << ": decoded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), message) << name;
    } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": wrong error " << e.what();
    }
}

TEST(bmp_codec, refusals)
{
    const std::string unrecognized = "Error! Unrecognized file format.";
    const std::vector<bytes> row2 = {{1, 2, 3, 4, 5, 6, 7, 8}};
    bmp_layout v5;
    v5.bits = 32;
    v5.info_size = 124;
    v5.width = 2;
    v5.height = 1;

    bytes wrong_signature = make_bmp({}, {bytes(9), bytes(9)});
    wrong_signature[1] = 'A';
    expect_error<invalid_bmp_file>(wrong_signature, unrecognized, "signature BA");

    bmp_layout short_header = v5;
    // make_bmp cuts the header before the masks, so the file says 32 bits but holds no masks to
    // check.
    short_header.info_size = 40;
    expect_error<invalid_bmp_file>(make_bmp(short_header, row2), unrecognized, "32-bit with 40-byte header");

    bmp_layout rgba_masks = v5;
    // Swaps the masks of red and alpha; the pixel bytes are unchanged, so the refusal rests on the
    // masks.
    rgba_masks.masks[0] = 0xFF000000u;
    rgba_masks.masks[3] = 0x00FF0000u;
    expect_error<bmp_unexpected_color_mask>(
        make_bmp(rgba_masks, row2),
        "Unexpected color mask format! The program expects the pixel data to be in the BGRA format.", "RGBA masks");

    bmp_layout calibrated = v5;
    calibrated.colour_space = 0;
    expect_error<bmp_unexpected_color_space>(
        make_bmp(calibrated, row2), "Unexpected color space type! The program expects sRGB values", "calibrated RGB");

    for (std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{24}, std::uint16_t{16}}) {
        bmp_layout top_down;
        top_down.bits = bits;
        // No rows are supplied, so the refusal has to come from the header. For 16 bits the
        // orientation error must win over the pixel format error that the same depth gives further
        // down.
        top_down.height = -2;
        expect_error<bmp_unexpected_orientation>(
            make_bmp(top_down, {}), "The program can treat only BMP images with the origin in the bottom left corner!",
            "top-down " + std::to_string(bits));
    }

    // 46341 x 46341 RGB pixels need more than 2^31 bytes (a 32-bit product
    // would wrap); such images are refused before any row is read.
    bmp_layout huge;
    // 46341 * 46341 = 2147488281 is just above 2^31 = 2147483648, so even the pixel count passes
    // the signed 32-bit range before the factor of 3.
    huge.width = 46341;
    huge.height = 46341;
    expect_error<invalid_bmp_file>(make_bmp(huge, {bytes(9)}), unrecognized, "2 GiB of pixels");

    bmp_layout sixteen;
    sixteen.bits = 16;
    expect_error<bmp_unexpected_pixel_format>(make_bmp(sixteen, {bytes(6), bytes(6)}),
                                              "Unsupported BMP image pixel format!", "16-bit");

    // Compressed pixels are not rows of samples: run-length (1 for 8 bits,
    // 2 for 4 bits), JPEG (4) and PNG (5) data, and bit fields (3) outside
    // 32-bit images.
    const auto with_compression = [](bytes file, std::uint32_t compression) {
        for (int k = 0; k < 4; ++k) {
            // The compression field is at 14 + 16 = 30 and is little-endian. The lambda takes the
            // file by value, so file8 and file24 stay as built.
            file[30 + k] = static_cast<std::uint8_t>(compression >> (8 * k));
        }
        return file;
    };
    bmp_layout eight;
    eight.bits = 8;
    eight.width = 4;
    const bytes file8 = make_bmp(eight, {bytes(4), bytes(4)});
    const bytes file24 = make_bmp({}, {bytes(9), bytes(9)});
    // 0x10000 has its lower 16 bits at zero, so a decoder that read half of the field would take
    // it for uncompressed.
    for (const std::uint32_t compression : {1u, 2u, 3u, 4u, 5u, 6u, 0x10000u}) {
        const auto name = "compression " + std::to_string(compression);
        expect_error<bmp_unexpected_pixel_format>(with_compression(file8, compression),
                                                  "Unsupported BMP image pixel format!", name + ", 8 bits");
        expect_error<bmp_unexpected_pixel_format>(with_compression(file24, compression),
                                                  "Unsupported BMP image pixel format!", name + ", 24 bits");
    }
    // A 32-bit image of plain rows (no bit fields) keeps the masks' layout.
    EXPECT_EQ(to_bytes(bmp_decode(with_compression(make_bmp(v5, row2), 0).data(), make_bmp(v5, row2).size()).pixels),
              (bytes{3, 2, 1, 4, 7, 6, 5, 8}));

    // The 12-byte header of OS/2 bitmaps places its fields elsewhere.
    bmp_layout core;
    core.info_size = 12;
    expect_error<invalid_bmp_file>(make_bmp(core, {bytes(9), bytes(9)}), unrecognized, "12-byte header");
}

TEST(bmp_codec, truncated_and_mutated_files_fail_cleanly)
{
    bmp_layout l;
    l.width = 7;
    l.height = 5;
    std::vector<bytes> rows;
    for (int r = 0; r < 5; ++r) {
        // 7 pixels take 21 bytes and are padded to 24; the second argument of pattern changes from
        // row to row.
        rows.push_back(pattern(21, static_cast<std::uint32_t>(r)));
    }
    const bytes file = make_bmp(l, rows);
    const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)bmp_decode(d, n); };
    // The last row's padding is not needed.
    std::vector<std::size_t> cuts;
    // The file has 54 + 5 * 24 = 174 bytes. Cuts go up to 170, because a file of 171 bytes still
    // holds the last pixel and lacks just the padding.
    for (std::size_t n = 0; n + 3 < file.size(); ++n) {
        cuts.push_back(n);
    }
    expect_truncations_fail(file, cuts, decode, "bmp");
    std::vector<std::size_t> header_offsets;
    for (std::size_t i = 0; i < 54; ++i) {
        header_offsets.push_back(i);
    }
    expect_mutations_are_safe(file, header_offsets, decode, "bmp");
    // A pixel offset or a size that points past the data is refused.
    for (std::size_t field : {std::size_t{10}, std::size_t{18}, std::size_t{22}}) {
        bytes bad = file;
        // The top byte of the little-endian field becomes 1, which adds 2^24 to the pixel offset,
        // the width or the height in turn, far more than the 174 bytes can cover.
        bad[field + 3] = 0x01;
        bad[field + 2] = 0x00;
        EXPECT_THROW(bmp_decode(bad.data(), bad.size()), invalid_bmp_file) << field;
    }
}

} // namespace
