/*
 * Checks TIFF decoding against files that libtiff itself writes into memory. The file_* callbacks
 * give libtiff a growable buffer in place of a disk file, and write_tiff and write_stored_tiff use
 * them to turn known samples into file bytes. Those bytes go to tiff_decode, which gives display
 * pixels, or to tiff_decode_stored, which keeps alpha and palette indices where the layout allows
 * it. The remaining tests cut or alter valid files and hand them to the shared helpers together
 * with a decode function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <tiffio.h>

#include "codecs/exception.hpp"
#include "codecs/tiff_codec.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// The state behind libtiff's opaque handle. The position may lie past the end of the data after a
// seek: a read there yields nothing, and a write fills the gap with zeros.
struct memory_file {
    bytes data;
    std::uint64_t position = 0;
};

tmsize_t file_read(thandle_t h, void* out, tmsize_t n)
{
    auto* f = static_cast<memory_file*>(h);
    // Clamping the position first keeps the unsigned subtraction from wrapping. With 10 bytes of
    // data, a read of 4 at position 8 returns 2, and one at position 12 returns 0 instead of a
    // huge count.
    const auto count = std::min<std::uint64_t>(std::uint64_t(n),
                                               f->data.size() - std::min<std::uint64_t>(f->position, f->data.size()));
    std::memcpy(out, f->data.data() + f->position, count);
    f->position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t file_write(thandle_t h, void* in, tmsize_t n)
{
    auto* f = static_cast<memory_file*>(h);
    // Grow only when the write passes the end. libtiff also seeks back to patch offsets it has
    // already written, and such a write must overwrite in place without shortening the data.
    if (f->position + std::uint64_t(n) > f->data.size()) {
        f->data.resize(f->position + std::uint64_t(n));
    }
    std::memcpy(f->data.data() + f->position, in, std::size_t(n));
    f->position += std::uint64_t(n);
    return n;
}

toff_t file_seek(thandle_t h, toff_t offset, int whence)
{
    auto* f = static_cast<memory_file*>(h);
    // Any whence other than SEEK_SET and SEEK_CUR counts from the end. The offset is unsigned, so
    // a negative one arrives wrapped, and the wrapping addition still lands on the right position.
    f->position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->position + offset : f->data.size() + offset;
    return f->position;
}

// There is nothing to release: the memory_file belongs to the function that opened the TIFF, which
// still reads its data after TIFFClose has called this.
int file_close(thandle_t)
{
    return 0;
}

toff_t file_size(thandle_t h)
{
    return static_cast<memory_file*>(h)->data.size();
}

// A nonzero rows_per_strip selects strips, and the tile sizes are then ignored. With 0 the tile
// sizes must be set, and TIFF requires them to be multiples of 16.
struct tiff_layout {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t channels;
    std::uint32_t rows_per_strip; // 0 for tiles
    std::uint32_t tile_width;
    std::uint32_t tile_height;
    std::uint16_t orientation;
    std::uint16_t compression;
};

// Writes a TIFF of 8-bit samples with libtiff's own writer.
bytes write_tiff(const tiff_layout& l, const bytes& pixels)
{
    memory_file file;
    TIFF* tiff =
        TIFFClientOpen("memory", "w", &file, file_read, file_write, file_seek, file_close, file_size, nullptr, nullptr);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed open is only
    // recorded here. The two null arguments of the open call are the optional mapping callbacks,
    // which leaves libtiff to use the read and write ones.
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.channels);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, l.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    // RGB accounts for three samples, so the fourth has to be declared. Associated alpha means the
    // colours are already multiplied by it, so a reader need not scale them, and the tests can
    // expect the colour bytes exactly as written.
    if (l.channels == 4) {
        const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::size_t row_bytes = std::size_t(l.width) * l.channels;
    if (l.rows_per_strip != 0) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
        for (std::uint32_t r = 0; r < l.height; ++r) {
            // Rows go out in ascending order because the compressing codecs encode a strip as one
            // stream and cannot step back inside it.
            EXPECT_EQ(TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(pixels.data()) + r * row_bytes, r, 0), 1);
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile_width);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile_height);
        bytes tile(std::size_t(l.tile_width) * l.tile_height * l.channels);
        for (std::uint32_t y = 0; y < l.height; y += l.tile_height) {
            for (std::uint32_t x = 0; x < l.width; x += l.tile_width) {
                // Tiles have full size even where they overhang the image, so the buffer is
                // cleared to keep the previous tile's pixels out of the margin. A 40x20 image in
                // 16x16 tiles takes six: the last column fills 8 of its 16 columns and the bottom
                // row 4 of its 16 rows.
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t ty = 0; ty < l.tile_height && y + ty < l.height; ++ty) {
                    for (std::uint32_t tx = 0; tx < l.tile_width && x + tx < l.width; ++tx) {
                        for (std::uint32_t c = 0; c < l.channels; ++c) {
                            tile[(std::size_t(ty) * l.tile_width + tx) * l.channels + c] =
                                pixels[(std::size_t(y + ty) * l.width + x + tx) * l.channels + c];
                        }
                    }
                }
                EXPECT_GE(TIFFWriteTile(tiff, tile.data(), x, y, 0, 0), 0);
            }
        }
    }
    // Closing flushes the pending strip data and writes the directory through the callbacks, so
    // the buffer is a complete file only after this call.
    TIFFClose(tiff);
    return file.data;
}

// Expects whole pixels: the size must be a multiple of four, or the last copy would run past the
// end.
bytes without_alpha(const bytes& rgba)
{
    bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                   rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    return rgb;
}

TEST(tiff_codec, strips_and_tiles_decode)
{
    // With 3 rows per strip, 8 rows split into strips of 3, 3 and 2, which covers a short last
    // strip. The value 100 exceeds the height and puts the whole image in one strip. The 40x20
    // sizes leave partly filled tiles on both edges.
    const tiff_layout layouts[] = {
        {13, 8, 1, 3, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
        {13, 8, 3, 3, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
        {13, 8, 3, 100, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
        {13, 8, 4, 2, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_ADOBE_DEFLATE},
        {40, 20, 3, 0, 16, 16, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
        {40, 20, 1, 0, 16, 16, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
    };
    for (const tiff_layout& l : layouts) {
        const bytes pixels = pattern(std::size_t(l.width) * l.height * l.channels, l.channels);
        const bytes file = write_tiff(l, pixels);
        const image_data image = tiff_decode(file.data(), file.size());
        EXPECT_EQ(image.width, l.width);
        EXPECT_EQ(image.height, l.height);
        const bytes expected = l.channels == 4 ? without_alpha(pixels) : pixels;
        EXPECT_EQ(to_bytes(image.pixels), expected)
            << l.channels << " channels, " << (l.rows_per_strip ? "strips" : "tiles");
    }
}

// The rows of `pixels`, `row_bytes` each, last first.
bytes rows_reversed(const bytes& pixels, std::size_t row_bytes)
{
    bytes out;
    // Counts down by the end of each row so that the unsigned index never drops below zero: 35
    // bytes in rows of 5 copy 30 to 35 first and 0 to 5 last. The row size must not be zero, or
    // the loop would not end.
    for (std::size_t end = pixels.size(); end >= row_bytes; end -= row_bytes) {
        out.insert(out.end(), pixels.begin() + static_cast<std::ptrdiff_t>(end - row_bytes),
                   pixels.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

TEST(tiff_codec, bottom_origin_rows_are_placed_from_the_bottom)
{
    const tiff_layout l{5, 7, 1, 2, 0, 0, ORIENTATION_BOTLEFT, COMPRESSION_NONE};
    const bytes pixels = pattern(5 * 7);
    const bytes bottom = write_tiff(l, pixels);
    // The first row written is the image's last.
    EXPECT_EQ(to_bytes(tiff_decode(bottom.data(), bottom.size()).pixels), rows_reversed(pixels, 5));
}

TEST(tiff_codec, missing_photometric_tag_gives_rgb)
{
    const tiff_layout l{6, 4, 3, 4, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE};
    const bytes pixels = pattern(6 * 4 * 3);
    bytes file = write_tiff(l, pixels);
    // Renumber the photometric tag (262) to the neighbouring Threshholding tag
    // (263), which keeps the directory sorted.
    const std::uint32_t directory = file[4] | (file[5] << 8) | (file[6] << 16) | (file[7] << 24);
    const std::uint16_t entries = static_cast<std::uint16_t>(file[directory] | (file[directory + 1] << 8));
    bool renumbered = false;
    for (std::uint16_t e = 0; e < entries; ++e) {
        // A directory is a 2-byte entry count followed by 12-byte entries, each starting with its
        // tag. Tags 262 and 263 are 0x0106 and 0x0107, so changing the low byte alone renumbers
        // the entry. The bytes are read as little-endian, the order libtiff writes on a
        // little-endian host.
        const std::size_t at = directory + 2 + 12 * std::size_t(e);
        if ((file[at] | (file[at + 1] << 8)) == TIFFTAG_PHOTOMETRIC) {
            file[at] = 263 & 0xFF;
            renumbered = true;
        }
    }
    ASSERT_TRUE(renumbered);
    // libtiff then reads the first sample as gray and the others as extra
    // samples; the decoder still gives three bytes per pixel.
    const image_data image = tiff_decode(file.data(), file.size());
    ASSERT_EQ(image.pixels.size(), 6u * 4u * 3u);
    // Only the first byte of each pixel is compared, since the other two samples no longer count
    // as colours.
    for (std::size_t p = 0; p < 6 * 4; ++p) {
        EXPECT_EQ(image.pixels[3 * p], pixels[3 * p]) << p;
    }
}

TEST(tiff_codec, truncated_and_mutated_files_fail_cleanly)
{
    const tiff_layout layouts[] = {
        {24, 16, 3, 4, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
        {24, 16, 3, 0, 16, 16, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
    };
    for (const tiff_layout& l : layouts) {
        const bytes file = write_tiff(l, pattern(std::size_t(l.width) * l.height * l.channels));
        const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)tiff_decode(d, n); };
        // libtiff writes the pixel data first and the directory last.
        std::vector<std::size_t> cuts = cut_points(file.size(), 16);
        expect_truncations_fail(file, cuts, decode, "tiff");
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < file.size(); i += 5) {
            offsets.push_back(i);
        }
        expect_mutations_are_safe(file, offsets, decode, "tiff");
    }
    // The bytes 0x49 0x49 are a valid little-endian mark, but the version that follows reads
    // 0x4949 instead of 42, so decoding must fail at the header.
    const bytes garbage(100, 0x49);
    EXPECT_THROW(tiff_decode(garbage.data(), garbage.size()), codecs::exception);
}

// A strip TIFF of samples packed per row as `rows` gives them, written with
// libtiff's own writer: `extra` is the extra sample's meaning when the
// pixels have one more sample than their colours, a palette image gets a
// colour map of 2^bits entries.
struct stored_layout {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t photometric;
    std::uint16_t bits;
    std::uint16_t samples;
    std::uint16_t extra;
    std::uint16_t compression;
    std::uint32_t rows_per_strip;
};

bytes write_stored_tiff(const stored_layout& l, const bytes& packed_rows)
{
    memory_file file;
    TIFF* tiff =
        TIFFClientOpen("memory", "w", &file, file_read, file_write, file_seek, file_close, file_size, nullptr, nullptr);
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    const std::uint16_t colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // Only one extra sample is declared, so a layout may have at most one sample beyond its
    // colours. Without this tag the file would not say what that sample means.
    if (l.samples > colours) {
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
    }
    std::vector<std::uint16_t> map(std::size_t{1} << l.bits);
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        for (std::size_t i = 0; i < map.size(); ++i) {
            // Each map entry differs from its index, except at 0, so a decoder that looked up
            // colours instead of keeping indices would be noticed: index 1 maps to 0x1111. Four
            // bits span 0 to 0xFFFF evenly; with eight bits the product wraps to 16 bits.
            // BITSPERSAMPLE must be set earlier, because libtiff takes the number of map entries
            // from it.
            map[i] = static_cast<std::uint16_t>(0x1111u * i);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // Rows are rounded up to whole bytes: 7 samples of 4 bits take 28 bits, hence 4 bytes. This
    // must agree with pack_rows, or each later row would start at the wrong place.
    const std::size_t row_bytes = (std::size_t(l.width) * l.samples * l.bits + 7) / 8;
    for (std::uint32_t r = 0; r < l.height; ++r) {
        EXPECT_EQ(TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(packed_rows.data()) + r * row_bytes, r, 0), 1);
    }
    TIFFClose(tiff);
    return file.data;
}

// Samples of `bits` bits packed per row, the first in the high bits, each
// row starting on a byte; samples of 8 bits and more are already bytes.
bytes pack_rows(const bytes& samples, std::size_t per_row, std::uint16_t bits)
{
    if (bits >= 8) {
        return samples;
    }
    const std::size_t row_bytes = (per_row * bits + 7) / 8;
    bytes packed(samples.size() / per_row * row_bytes, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t row = i / per_row;
        const std::size_t bit = (i % per_row) * bits;
        // The shift puts the earlier sample in the higher bits: with 4 bits, 0xA shifts by 4 and
        // 0xB by 0, giving 0xAB. Samples must already fit in their bits, because a larger value
        // would spill into a neighbour through the OR.
        packed[row * row_bytes + bit / 8] |= static_cast<std::uint8_t>(samples[i] << (8 - bits - bit % 8));
    }
    return packed;
}

TEST(tiff_codec, stored_samples_keep_alpha_and_palette_indices)
{
    const stored_layout layouts[] = {
        {"rgba unassociated", 7, 5, PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 2},
        {"rgba unspecified, lzw", 7, 5, PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNSPECIFIED, COMPRESSION_LZW, 5},
        {"rgb, deflate", 9, 4, PHOTOMETRIC_RGB, 8, 3, 0, COMPRESSION_ADOBE_DEFLATE, 3},
        {"gray and alpha", 5, 3, PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 1},
        {"gray", 5, 3, PHOTOMETRIC_MINISBLACK, 8, 1, 0, COMPRESSION_PACKBITS, 2},
        {"palette of 8 bits", 6, 4, PHOTOMETRIC_PALETTE, 8, 1, 0, COMPRESSION_NONE, 4},
        {"palette of 4 bits, odd width", 7, 3, PHOTOMETRIC_PALETTE, 4, 1, 0, COMPRESSION_ADOBE_DEFLATE, 2},
        {"palette of 2 bits", 11, 2, PHOTOMETRIC_PALETTE, 2, 1, 0, COMPRESSION_NONE, 1},
        {"palette of 1 bit", 13, 3, PHOTOMETRIC_PALETTE, 1, 1, 0, COMPRESSION_LZW, 3},
    };
    for (const stored_layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::size_t per_row = std::size_t(l.width) * l.samples;
        bytes samples = pattern(per_row * l.height, l.samples);
        for (auto& v : samples) {
            // Keep the low bits so that every sample fits its width; for 8 bits the mask is 0xFF
            // and changes nothing. The decoder must return these values one per byte and unscaled,
            // so a 1-bit index of 1 stays 1 and the reported depth is 8.
            v = static_cast<std::uint8_t>(v & ((1u << l.bits) - 1u));
        }
        const bytes file = write_stored_tiff(l, pack_rows(samples, per_row, l.bits));
        const tiff_stored_image stored = tiff_decode_stored(file.data(), file.size());
        EXPECT_EQ(stored.image.width, l.width);
        EXPECT_EQ(stored.image.height, l.height);
        EXPECT_EQ(stored.channels, l.samples);
        EXPECT_EQ(stored.bit_depth, 8u);
        EXPECT_EQ(to_bytes(stored.image.pixels), samples);
    }
}

TEST(tiff_codec, stored_16_bit_gray_samples_keep_their_values)
{
    for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
        SCOPED_TRACE(compression);
        const stored_layout l{"gray of 16 bits", 9, 7, PHOTOMETRIC_MINISBLACK, 16, 1, 0, compression, 3};
        std::vector<std::uint16_t> samples(9 * 7);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The largest value is 62 * 1021 + 7 = 63309, so nothing wraps and the samples are all
            // different. Swapped bytes would show at once: the first sample, 7, would come back as
            // 1792.
            samples[i] = static_cast<std::uint16_t>(i * 1021u + 7u);
        }
        // libtiff takes 16-bit samples in the host's byte order, so the values are copied as they
        // lie in memory, and the decoded pixels are read back the same way.
        bytes native(samples.size() * 2);
        std::memcpy(native.data(), samples.data(), native.size());
        const bytes file = write_stored_tiff(l, native);
        const tiff_stored_image stored = tiff_decode_stored(file.data(), file.size());
        EXPECT_EQ(stored.channels, 1u);
        EXPECT_EQ(stored.bit_depth, 16u);
        ASSERT_EQ(stored.image.pixels.size(), native.size());
        std::vector<std::uint16_t> got(samples.size());
        std::memcpy(got.data(), stored.image.pixels.data(), native.size());
        EXPECT_EQ(got, samples);
    }
}

TEST(tiff_codec, layouts_without_stored_samples_go_through_the_rgba_reader)
{
    // Associated alpha (premultiplied colours), a bottom origin and tiles.
    const tiff_layout layouts[] = {
        {6, 4, 4, 2, 0, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
        {6, 4, 3, 2, 0, 0, ORIENTATION_BOTLEFT, COMPRESSION_NONE},
        {20, 18, 3, 0, 16, 16, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
    };
    for (const tiff_layout& l : layouts) {
        const bytes pixels = pattern(std::size_t(l.width) * l.height * l.channels, 3);
        const bytes file = write_tiff(l, pixels);
        const tiff_stored_image stored = tiff_decode_stored(file.data(), file.size());
        // Colours as written, alpha dropped, rows from the top.
        bytes expected = l.channels == 4 ? without_alpha(pixels) : pixels;
        if (l.orientation == ORIENTATION_BOTLEFT) {
            // The row size is three bytes per pixel because alpha has been dropped by now and none
            // of these layouts is gray.
            expected = rows_reversed(expected, std::size_t(l.width) * 3);
        }
        EXPECT_EQ(to_bytes(stored.image.pixels), expected) << l.channels << " channels";
        EXPECT_EQ(stored.channels, 3u);
        EXPECT_EQ(stored.bit_depth, 8u);
    }
}

TEST(tiff_codec, stored_samples_of_truncated_and_mutated_files_fail_cleanly)
{
    const stored_layout layouts[] = {
        {"rgba", 12, 10, PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 3},
        {"palette of 4 bits, lzw", 15, 10, PHOTOMETRIC_PALETTE, 4, 1, 0, COMPRESSION_LZW, 4},
        {"gray of 16 bits", 12, 10, PHOTOMETRIC_MINISBLACK, 16, 1, 0, COMPRESSION_NONE, 3},
    };
    for (const stored_layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::size_t per_row = std::size_t(l.width) * l.samples;
        // A 16-bit sample needs two pattern bytes. The mask below is then 0xFFFF and leaves them
        // alone, and pack_rows passes them through, so 12 samples make the 24-byte rows the writer
        // expects.
        bytes samples = pattern(per_row * l.height * (l.bits == 16 ? 2 : 1), 2);
        for (auto& v : samples) {
            v = static_cast<std::uint8_t>(v & ((1u << l.bits) - 1u));
        }
        const bytes file = write_stored_tiff(l, pack_rows(samples, per_row, l.bits));
        const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)tiff_decode_stored(d, n); };
        expect_truncations_fail(file, cut_points(file.size(), 16), decode, "tiff");
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < file.size(); i += 3) {
            offsets.push_back(i);
        }
        expect_mutations_are_safe(file, offsets, decode, "tiff");
    }
}

} // namespace
