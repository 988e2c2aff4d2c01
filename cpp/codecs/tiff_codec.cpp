/*
 * Decodes TIFF bytes in memory through libtiff, using callbacks that read from a caller-owned
 * span. tiff_decode always goes through libtiff's RGBA conversion and gives 8-bit gray or RGB.
 * tiff_decode_stored first asks stored_layout_of whether the stored samples can be taken as they
 * are, reads those row by row, and otherwise falls back to the same RGBA path. One
 * tiff_memory_source carries the read position and the first libtiff error through a decode, and
 * the read loops check that error flag as well as return values. Failures surface as
 * codecs::exception.
 */
#include "codecs/tiff_codec.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <tiffio.h>

#include "codecs/exception.hpp"

namespace codecs {

namespace {

// No single allocation of the library or of the decoder exceeds this.
constexpr std::uint64_t max_single_allocation = std::uint64_t{1} << 30;

// Serves as both the I/O handle and the error handler's user data, so it must outlive the TIFF
// handle. `position` never exceeds `size`: source_seek clamps it and source_read advances it only
// by what is left.
struct tiff_memory_source {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    char message[512] = {};
    // Set by the first error and never cleared, so later reads on the same source also count as
    // failed.
    bool failed = false;
};

// Returns fewer bytes than asked near the end and 0 at the end. The subtraction cannot wrap
// because the position stays within the size.
tmsize_t source_read(thandle_t handle, void* out, tmsize_t count)
{
    auto* source = static_cast<tiff_memory_source*>(handle);
    if (count <= 0) {
        return 0;
    }
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), source->size - source->position);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<tmsize_t>(n);
}

// The source is read-only, so a write reports that nothing was stored.
tmsize_t source_write(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t source_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* source = static_cast<tiff_memory_source*>(handle);
    // Offsets are unsigned here; "from the end" with a positive offset gives the size.
    std::uint64_t target = 0;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR:
        target = source->position + offset;
        // A sum smaller than the starting position means the 64-bit addition wrapped, which is
        // treated as a target past the end.
        if (target < source->position) {
            target = source->size;
        }
        break;
    default: target = source->size; break;
    }
    // Seeking past the end stops at the end, and the returned position tells libtiff where it
    // really is. source_read depends on this clamp.
    source->position = std::min(target, source->size);
    return source->position;
}

// Nothing to release: the bytes belong to the caller of the decode function.
int source_close(thandle_t)
{
    return 0;
}

toff_t source_size(thandle_t handle)
{
    return static_cast<tiff_memory_source*>(handle)->size;
}

// Offers the whole span as a mapping, so libtiff can take data straight from memory instead of
// calling source_read. The file is opened for reading only, and the casts just fit the callback's
// types.
int source_map(thandle_t handle, void** base, toff_t* size)
{
    auto* source = static_cast<tiff_memory_source*>(handle);
    *base = const_cast<std::uint8_t*>(source->data);
    *size = source->size;
    return 1;
}

void source_unmap(thandle_t, void*, toff_t) {}

int record_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments)
{
    auto* source = static_cast<tiff_memory_source*>(user_data);
    // Keeps only the first error, since later ones are often consequences of it and would hide the
    // cause.
    if (!source->failed) {
        source->failed = true;
        const int written =
            std::snprintf(source->message, sizeof(source->message), "%s: ", module != nullptr ? module : "");
        // snprintf returns the length it wanted, not what it stored. Clamping to 511 keeps the
        // second write inside the buffer: a 600-character module name leaves room for just the
        // terminator.
        const std::size_t used =
            written > 0 ? std::min<std::size_t>(std::size_t(written), sizeof(source->message) - 1) : 0;
        std::vsnprintf(source->message + used, sizeof(source->message) - used, format, arguments);
    }
    // Non-zero tells libtiff the error has been handled, so its global handler is not called as
    // well.
    return 1;
}

// Warnings are swallowed without setting `failed`, so they do not stop a decode.
int ignore_warning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

struct tiff_closer {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

struct options_deleter {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// Geometry of the output image, shared by strips and tiles. `channels` is 1 or 3, and
// `bottom_origin` means file rows count upward from the last output row.
struct placement {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t channels;
    bool bottom_origin;
};

// Appends libtiff's recorded text to the decoder's own description when there is one.
[[noreturn]] void fail(const tiff_memory_source& source, const std::string& what)
{
    throw exception(source.failed ? what + ": " + source.message : what);
}

// Writes n raster rows (bottom-up, `stride` pixels apart, starting at raster
// row `skip`) into the output rows ending at e - 1, columns [x, x + columns).
void place_rows(const std::uint32_t* raster, std::uint32_t stride, std::uint32_t skip, std::uint32_t n, std::uint32_t r,
                std::uint32_t x, std::uint32_t columns, const placement& p, std::uint8_t* out)
{
    // `e` is one past the last output row of this block. With height 10, r = 4 and n = 4, it is 8
    // for a top origin, filling rows 7 down to 4, and 6 for a bottom origin, filling rows 5 down
    // to 2.
    const std::uint32_t e = p.bottom_origin ? p.height - r : r + n;
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t* in = raster + std::size_t(skip + j) * stride;
        // Raster rows run bottom-up, so j counts down from e - 1; the offset is in pixels until it
        // is multiplied by the channels.
        std::uint8_t* row = out + (std::size_t(e - 1 - j) * p.width + x) * p.channels;
        for (std::uint32_t c = 0; c < columns; ++c) {
            const std::uint32_t pixel = in[c];
            if (p.channels == 1) {
                // libtiff packs each pixel as RGBA in 32 bits. Gray has equal red, green and blue,
                // so red alone is enough; alpha is dropped in both cases.
                row[c] = static_cast<std::uint8_t>(TIFFGetR(pixel));
            } else {
                row[3 * c] = static_cast<std::uint8_t>(TIFFGetR(pixel));
                row[3 * c + 1] = static_cast<std::uint8_t>(TIFFGetG(pixel));
                row[3 * c + 2] = static_cast<std::uint8_t>(TIFFGetB(pixel));
            }
        }
    }
}

// The buffer is not cleared; the callers look at it only after a strip or tile has been read into
// it successfully.
std::unique_ptr<std::uint32_t[]> make_raster(const tiff_memory_source& source, std::uint64_t pixels)
{
    if (pixels * 4 > max_single_allocation) {
        fail(source, "TIFF strip or tile of " + std::to_string(pixels) + " pixels is too large");
    }
    return std::unique_ptr<std::uint32_t[]>(new std::uint32_t[pixels]);
}

void read_strips(TIFF* tiff, tiff_memory_source& source, const placement& p, std::uint8_t* out)
{
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // A missing tag defaults to a huge value meaning a single strip, so it is cut to the image
    // height. A stored 0 becomes 1, without which the loop would not advance.
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, p.height);
    auto raster = make_raster(source, std::uint64_t(p.width) * rows_per_strip);
    for (std::uint32_t r = 0; r < p.height; r += rows_per_strip) {
        // The last strip may be shorter: height 10 with 4 rows per strip gives 4, 4 and 2.
        const std::uint32_t n = std::min(rows_per_strip, p.height - r);
        // libtiff can report an error for damaged data and still return success, so the recorded
        // flag is tested too.
        if (TIFFReadRGBAStrip(tiff, r, raster.get()) == 0 || source.failed) {
            fail(source, "TIFF strip at row " + std::to_string(r) + " cannot be read");
        }
        place_rows(raster.get(), p.width, 0, n, r, 0, p.width, p, out);
        // Stops before the 32-bit row counter could wrap past its maximum and start again from a
        // low row.
        if (p.height - r <= rows_per_strip) {
            break;
        }
    }
}

void read_tiles(TIFF* tiff, tiff_memory_source& source, const placement& p, std::uint8_t* out)
{
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    // A zero size would keep the loops below from ever advancing.
    if (tile_width == 0 || tile_height == 0) {
        fail(source, "TIFF tiles have no size");
    }
    auto raster = make_raster(source, std::uint64_t(tile_width) * tile_height);
    // The counters are 64-bit so that adding a tile size near the 32-bit limit cannot wrap.
    for (std::uint64_t r = 0; r < p.height; r += tile_height) {
        const auto row = static_cast<std::uint32_t>(r);
        const std::uint32_t n = std::min<std::uint32_t>(tile_height, p.height - row);
        for (std::uint64_t x = 0; x < p.width; x += tile_width) {
            const auto column = static_cast<std::uint32_t>(x);
            if (TIFFReadRGBATile(tiff, column, row, raster.get()) == 0 || source.failed) {
                fail(source, "TIFF tile at row " + std::to_string(row) + ", column " + std::to_string(column) +
                                 " cannot be read");
            }
            const std::uint32_t columns = std::min<std::uint32_t>(tile_width, p.width - column);
            // The raster always has the full tile height and runs bottom-up, so the valid rows of
            // a cut-off tile are at its end. With 16-row tiles and height 20, the second row of
            // tiles has n = 4 and skips 12. The stride stays the tile width even when fewer
            // columns are copied.
            place_rows(raster.get(), tile_width, tile_height - n, n, row, column, columns, p, out);
        }
    }
}

// A strip layout whose stored samples are the pixels.
struct stored_layout {
    std::uint16_t channels = 0; // 0: a layout the RGBA reader converts
    std::uint16_t bits = 8;
};

// Accepts palette indices of 1, 2, 4 or 8 bits, 16-bit black-is-zero gray, and 8-bit gray or RGB
// with at most one extra sample. Each other layout returns zero channels, which sends
// tiff_decode_stored to the RGBA reader.
stored_layout stored_layout_of(TIFF* tiff)
{
    if (TIFFIsTiled(tiff) != 0) {
        return {};
    }
    std::uint16_t photometric = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
        return {};
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    // Other orientations need rows or columns rearranged, which the row-by-row reader does not do.
    // The planar setting matters only with several samples, since a single one is stored the same
    // way in both.
    if (format != SAMPLEFORMAT_UINT || orientation != ORIENTATION_TOPLEFT ||
        (samples > 1 && planar != PLANARCONFIG_CONTIG)) {
        return {};
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        const bool indices = samples == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8);
        return indices ? stored_layout{1, bits} : stored_layout{};
    }
    // Taken directly because the RGBA conversion would reduce the samples to 8 bits.
    if (photometric == PHOTOMETRIC_MINISBLACK && samples == 1 && bits == 16) {
        return {1, 16};
    }
    // White-is-zero gray gets 0 here, because its stored values are inverted and need the
    // conversion.
    const std::uint16_t colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    // Leaves 1 or 2 samples for gray and 3 or 4 for RGB, the additional one being an extra channel
    // such as alpha.
    if (colours == 0 || bits != 8 || samples < colours || samples > colours + 1) {
        return {};
    }
    if (samples > colours) {
        // Associated alpha is premultiplied into the colours: the stored
        // colours are not the image's.
        std::uint16_t extra_count = 0;
        const std::uint16_t* extras = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extras) != 0 && extra_count == 1 &&
            extras[0] == EXTRASAMPLE_ASSOCALPHA) {
            return {};
        }
    }
    return {samples, 8};
}

// Reads the strips of a layout `stored_layout_of` accepts, row by row; the
// library gives 16-bit samples in the machine's byte order.
byte_vector read_stored_rows(TIFF* tiff, tiff_memory_source& source, const image_data& image, stored_layout l)
{
    const std::uint64_t row_samples = std::uint64_t(image.width) * l.channels;
    // Rounds up to whole bytes: 10 one-bit indices need (10 + 7) / 8 = 2 bytes.
    const std::uint64_t row_bytes = (row_samples * l.bits + 7) / 8;
    const std::uint64_t line = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff));
    const std::uint64_t sample_bytes = l.bits == 16 ? 2 : 1;
    const std::uint64_t total = row_samples * image.height * sample_bytes;
    // A library line shorter than the computed row would make the copy or the unpacking below read
    // past the scanline buffer. The other two tests limit the allocations.
    if (line < row_bytes || line > max_single_allocation || total > max_single_allocation) {
        fail(source, "TIFF image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels cannot be read");
    }
    // Left uninitialised because each row is filled before the vector is returned; an error on the
    // way throws and discards it.
    byte_vector pixels(total, boost::container::default_init);
    std::unique_ptr<std::uint8_t[]> scanline(new std::uint8_t[line]);
    const unsigned mask = (1u << std::min<unsigned>(l.bits, 8)) - 1u;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Rows are requested strictly in order, which compressed strips need because libtiff
        // decodes them sequentially.
        if (TIFFReadScanline(tiff, scanline.get(), y, 0) < 0 || source.failed) {
            fail(source, "TIFF row " + std::to_string(y) + " cannot be read");
        }
        std::uint8_t* out = pixels.data() + y * row_samples * sample_bytes;
        if (l.bits >= 8) {
            // Copies only the samples of the row, leaving out any extra bytes at the end of the
            // library's line.
            std::memcpy(out, scanline.get(), row_samples * sample_bytes);
            continue;
        }
        // Indices narrower than a byte, the first in the high bits.
        for (std::uint64_t x = 0; x < row_samples; ++x) {
            // For 2-bit indices and x = 5, bit is 10: byte 1, shifted right by 8 - 2 - 2 = 4 and
            // masked with 3, which picks its second pair from the top.
            const std::uint64_t bit = x * l.bits;
            out[x] = static_cast<std::uint8_t>((scanline[bit / 8] >> (8 - l.bits - bit % 8)) & mask);
        }
    }
    return pixels;
}

// Opens a TIFF over the source's span with the decoder's error handling.
std::unique_ptr<TIFF, tiff_closer> open_tiff(tiff_memory_source& source)
{
    // The options are needed only while opening; libtiff copies their settings into the handle, so
    // they may be freed on return.
    std::unique_ptr<TIFFOpenOptions, options_deleter> options(TIFFOpenOptionsAlloc());
    if (!options) {
        throw exception("TIFF decoder cannot be created");
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), record_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, &source);
    // Makes libtiff refuse larger single allocations of its own, so sizes taken from a damaged
    // file cannot request arbitrary memory inside the library.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_single_allocation));
    std::unique_ptr<TIFF, tiff_closer> tiff(TIFFClientOpenExt("", "r", &source, source_read, source_write, source_seek,
                                                              source_close, source_size, source_map, source_unmap,
                                                              options.get()));
    if (!tiff) {
        fail(source, "TIFF cannot be opened");
    }
    return tiff;
}

// Through the RGBA reader: gray for white-is-zero and black-is-zero images,
// RGB otherwise.
image_data read_rgba(TIFF* tiff, tiff_memory_source& source, image_data image)
{
    // The initial value is no photometric constant used here, and a file without the tag is
    // treated as colour.
    std::uint16_t photometric = 0xFFFF;
    const bool has_photometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    const bool gray =
        has_photometric && (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    const std::size_t channels = gray ? 1 : 3;
    // TIFFRGBAImageOK writes its explanation here and expects a buffer of 1024 characters.
    char reason[1024] = {};
    if (TIFFRGBAImageOK(tiff, reason) == 0) {
        throw exception(std::string("TIFF image is not supported: ") + reason);
    }
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    // For these orientations the strip or tile at file row 0 fills the last output rows, which
    // place_rows handles through `bottom_origin`.
    const bool bottom_origin = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                               orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    const placement p{image.width, image.height, channels, bottom_origin};
    // Every pixel is written by a strip or a tile before the image is returned.
    byte_vector pixels(std::size_t(image.width) * image.height * channels, boost::container::default_init);
    if (TIFFIsTiled(tiff) != 0) {
        read_tiles(tiff, source, p, pixels.data());
    } else {
        read_strips(tiff, source, p, pixels.data());
    }
    image.pixels = std::move(pixels);
    return image;
}

// The first image's size; a TIFF without pixels is refused.
image_data sized_image(TIFF* tiff)
{
    // Every decode calls this before reading pixels, so the later code can rely on both sides
    // being at least 1, for instance when clamping rows per strip or dividing by the pixel count.
    image_data image;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
    if (image.width == 0 || image.height == 0) {
        throw exception("TIFF image has no pixels");
    }
    return image;
}

} // namespace

image_data tiff_decode(const std::uint8_t* data, std::size_t size)
{
    // Declared before the handle so that the TIFF is closed first, while its callbacks can still
    // use the source.
    tiff_memory_source source{data, size, 0};
    const auto tiff = open_tiff(source);
    return read_rgba(tiff.get(), source, sized_image(tiff.get()));
}

tiff_stored_image tiff_decode_stored(const std::uint8_t* data, std::size_t size)
{
    tiff_memory_source source{data, size, 0};
    const auto tiff = open_tiff(source);
    tiff_stored_image result;
    result.image = sized_image(tiff.get());
    const stored_layout layout = stored_layout_of(tiff.get());
    if (layout.channels == 0) {
        result.image = read_rgba(tiff.get(), source, std::move(result.image));
        // read_rgba does not return its channel count, so it is recovered from the buffer: 12
        // bytes for a 2 x 2 image give 3.
        result.channels = static_cast<std::uint32_t>(result.image.pixels.size() /
                                                     (std::size_t(result.image.width) * result.image.height));
        return result;
    }
    result.image.pixels = read_stored_rows(tiff.get(), source, result.image, layout);
    result.channels = layout.channels;
    // Indices of 1, 2 or 4 bits have been unpacked to one byte each, so they are reported as
    // 8-bit.
    result.bit_depth = layout.bits == 16 ? 16 : 8;
    return result;
}

} // namespace codecs
