/*
 * Converts between PNG bytes in memory and raw pixel buffers through libpng. Decoding creates the
 * libpng objects, reads the header, checks the declared size against the input length, then reads
 * all rows into one contiguous buffer and expands palette indices to RGB. The header-only path
 * shares the first two of those steps and returns zeros where decoding throws. Encoding derives
 * the bit depth from the byte count and collects the output in a growing vector. libpng reports
 * errors by longjmp, so each run of its calls sits in a small bool function with its own setjmp,
 * while the buffers and owning structs live in the caller's frame.
 */
#include "codecs/png_codec.hpp"

#include <csetjmp>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "codecs/exception.hpp"
#include "codecs/impl/png_support.hpp"

namespace codecs {

namespace {

using impl::png_error_state;
using impl::png_memory_source;

constexpr auto logger = base::logger_names::root;

// Deflate expands data at most about 1032 times; a header that declares more
// pixel bytes than that is refused before anything is allocated.
constexpr std::uint64_t max_inflate_ratio = 1040;
// Lets very small files pass the ratio test: a 100-byte file may declare up to 100 * 1040 + 65536
// = 169536 pixel bytes.
constexpr std::uint64_t inflate_slack = 1 << 16;

// Owns the libpng read structures. It lives in the frame that calls the setjmp functions, so a
// longjmp ends inside those functions and never skips this destructor. Copying is disabled because
// two owners would destroy the same structures twice.
struct png_read_objects {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end_info = nullptr;

    png_read_objects() = default;
    png_read_objects(const png_read_objects&) = delete;
    png_read_objects& operator=(const png_read_objects&) = delete;
    ~png_read_objects()
    {
        if (png != nullptr) {
            // create_reader can stop half way, so either info pointer may still be null here, and
            // libpng then expects a null argument in its place.
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, end_info != nullptr ? &end_info : nullptr);
        }
    }
};

// The IHDR values as stored in the file, before any transformation: a palette image still has its
// palette color type and its original bit depth here.
struct png_header_fields {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
};

// Creates the reader over the memory source; false (after logging at the
// given level) when libpng cannot allocate its objects.
bool create_reader(png_read_objects& objects, png_error_state& errors, png_memory_source& source, bool warn)
{
    // The address of `errors` is kept by libpng and handed to both handlers, so the object has to
    // outlive the reader.
    objects.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, impl::png_error_handler, impl::png_warning_handler);
    if (objects.png == nullptr) {
        if (warn) {
            base::log_warning(logger, "libpng read structure allocation failed!");
        } else {
            base::log_debug(logger, "libpng read structure allocation failed!");
        }
        return false;
    }
    objects.info = png_create_info_struct(objects.png);
    objects.end_info = objects.info != nullptr ? png_create_info_struct(objects.png) : nullptr;
    if (objects.info == nullptr || objects.end_info == nullptr) {
        if (warn) {
            base::log_warning(logger, "libpng info structure allocation failed!");
        } else {
            base::log_debug(logger, "libpng info structure allocation failed!");
        }
        return false;
    }
    // libpng keeps the address of `source` as its I/O pointer, and later reads advance through
    // that same object.
    png_set_read_fn(objects.png, &source, impl::png_read_from_memory);
    return true;
}

// Reads all chunks before the image data and copies out the header fields. On a libpng error it
// returns false and leaves `header` untouched.
bool read_info(const png_read_objects& objects, png_header_fields& header)
{
    // setjmp gives 0 on the direct call and non-zero when a libpng error jumps back. The jump
    // target is valid only while this function is active, so read_rows has to set its own.
    if (setjmp(png_jmpbuf(objects.png))) {
        return false;
    }
    png_read_info(objects.png, objects.info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    png_get_IHDR(objects.png, objects.info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
    header.width = width;
    header.height = height;
    header.bit_depth = bit_depth;
    header.color_type = color_type;
    return true;
}

// Reads the whole image into the caller's row pointers, each of which must have room for
// `row_bytes`. It has to follow a successful read_info on the same objects, because the rows come
// after the chunks read there.
bool read_rows(const png_read_objects& objects, const png_header_fields& header, std::size_t row_bytes, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(objects.png))) {
        return false;
    }
    // Both branches give one byte per sample, but palette indices must keep their value while gray
    // levels are scaled: a 2-bit 2 stays 2 as an index and becomes 170 as gray.
    if (header.bit_depth < 8) {
        if (header.color_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_packing(objects.png);
        } else {
            png_set_expand_gray_1_2_4_to_8(objects.png);
        }
    }
    // PNG stores 16-bit samples high byte first; swapping gives the little-endian pairs that
    // png_keep_high_bytes relies on.
    if (header.bit_depth == 16) {
        png_set_swap(objects.png);
    }
    png_set_interlace_handling(objects.png);
    // Applies the transformations requested above, so they must all be set before this call; only
    // afterwards does png_get_rowbytes report the size of the transformed rows.
    png_read_update_info(objects.png, objects.info);
    // The buffer was sized from the caller's own arithmetic. If libpng would write rows of another
    // length, png_image_read would run outside them, so the mismatch is raised as an error that
    // returns to the setjmp above.
    if (png_get_rowbytes(objects.png, objects.info) != row_bytes) {
        png_error(objects.png, "PNG row size does not match its header");
    }
    png_read_image(objects.png, rows);
    // Reads on to the end of the file, so damage or a cut after the last row also makes the decode
    // fail.
    png_read_end(objects.png, objects.end_info);
    return true;
}

// Palette indices to RGB triples; indices beyond the palette read as black.
byte_vector expand_palette(const byte_vector& indices, png_const_colorp palette, int palette_size)
{
    // Each index widens to three bytes: index i fills bytes 3i to 3i + 2, so pixel 5 lands in
    // bytes 15 to 17.
    byte_vector rgb(indices.size() * 3);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const int index = indices[i];
        if (index < palette_size) {
            rgb[3 * i] = palette[index].red;
            rgb[3 * i + 1] = palette[index].green;
            rgb[3 * i + 2] = palette[index].blue;
        }
    }
    return rgb;
}

// Channels of the decoded result, not of the stored rows: a palette image stores one index per
// pixel but comes out as three bytes.
std::uint32_t decoded_channels(int color_type) noexcept
{
    return color_type == PNG_COLOR_TYPE_PALETTE ? 3u : impl::png_channels_of_color_type(color_type);
}

// Write callback that appends each block libpng produces to the byte_vector set as its I/O
// pointer.
void append_to_vector(png_structp png, png_bytep data, png_size_t count)
{
    auto* out = static_cast<byte_vector*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        out->insert(out->end(), data, data + count);
    } catch (...) {
        // A C++ exception must not travel through libpng's C frames, and a longjmp should not
        // leave a catch block. The failure is therefore only noted here and raised through
        // png_error once the handler has ended.
        grown = false;
    }
    if (!grown) {
        png_error(png, "PNG output cannot grow");
    }
}

// Owning counterpart for writing, kept in png_encode's frame for the same reason as the read
// objects.
struct png_write_objects {
    png_structp png = nullptr;
    png_infop info = nullptr;

    png_write_objects() = default;
    png_write_objects(const png_write_objects&) = delete;
    png_write_objects& operator=(const png_write_objects&) = delete;
    ~png_write_objects()
    {
        if (png != nullptr) {
            png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        }
    }
};

// Runs the whole write sequence under one setjmp. On false, `out` may already hold part of a file,
// so the caller must discard it.
bool write_png(const png_write_objects& objects, byte_vector& out, std::uint32_t width, std::uint32_t height, int bits,
               int color_type, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(objects.png))) {
        return false;
    }
    png_set_write_fn(objects.png, &out, append_to_vector, nullptr);
    png_set_compression_level(objects.png, 3);
    png_set_IHDR(objects.png, objects.info, width, height, bits, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(objects.png, objects.info);
    // The input samples are little-endian while PNG wants the high byte first. The swap is
    // requested after the header is written and before the first row.
    if (bits > 8) {
        png_set_swap(objects.png);
    }
    png_write_image(objects.png, rows);
    png_write_end(objects.png, nullptr);
    return true;
}

} // namespace

// Works in place from front to back. The write position i is always below the read position 2i +
// 1, so no high byte is overwritten before it is read: 34 12 CD AB becomes 12 AB.
void png_keep_high_bytes(png_image& image)
{
    if (image.bit_depth != 16) {
        return;
    }
    // Samples are little-endian: the high byte is the second of each pair.
    const std::size_t count = image.pixels.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        image.pixels[i] = image.pixels[2 * i + 1];
    }
    image.pixels.resize(count);
    image.bit_depth = 8;
}

png_image png_decode(const std::uint8_t* data, std::size_t size)
{
    png_image image;
    png_error_state errors;
    png_memory_source source{data, size, 0};
    // Declared after `errors` and `source` so that it is destroyed first, while the objects libpng
    // points to still exist.
    png_read_objects objects;
    if (!create_reader(objects, errors, source, true)) {
        throw exception("PNG decoder cannot be created");
    }
    png_header_fields header;
    if (!read_info(objects, header)) {
        base::log_debug(logger, "Could read image metadata from content.");
        throw exception(std::string("PNG header cannot be read: ") + errors.message);
    }
    image.width = header.width;
    image.height = header.height;
    image.bit_depth = static_cast<std::uint32_t>(header.bit_depth);
    image.channels = decoded_channels(header.color_type);
    if (image.width == 0 || image.height == 0) {
        return image;
    }
    const std::uint32_t stored_channels = impl::png_channels_of_color_type(header.color_type);
    // Uses the stored channel count, because a palette row holds one index per pixel until it is
    // expanded. Depths below 8 count as a full byte, matching the unpacking in read_rows: 10 RGB
    // pixels take 30 bytes at 8 bits and 60 at 16.
    const std::uint64_t row_bytes = std::uint64_t{header.width} * stored_channels * (header.bit_depth == 16 ? 2 : 1);
    const std::uint64_t total = row_bytes * header.height;
    // Must stay ahead of the pixel and row allocations, whose sizes come straight from the header.
    // A 1000-byte file may declare at most 1040000 + 65536 = 1105536 bytes.
    if (total > max_inflate_ratio * size + inflate_slack) {
        throw exception("PNG header declares " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                        " pixels, more than its " + std::to_string(size) + " bytes can hold");
    }
    byte_vector pixels(total);
    std::vector<png_bytep> rows(header.height);
    for (std::uint32_t r = 0; r < header.height; ++r) {
        rows[r] = pixels.data() + r * row_bytes;
    }
    if (!read_rows(objects, header, row_bytes, rows.data())) {
        throw exception(std::string("PNG decoding failed: ") + errors.message);
    }
    if (header.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int palette_size = 0;
        // The palette belongs to the libpng info structure, so it has to be used before `objects`
        // goes out of scope.
        if (png_get_PLTE(objects.png, objects.info, &palette, &palette_size) == 0) {
            throw exception("PNG palette image has no palette");
        }
        pixels = expand_palette(pixels, palette, palette_size);
    }
    image.pixels = std::move(pixels);
    return image;
}

// Parses only up to the image data, so a file whose pixels are damaged can still report its size.
// Failures are logged at debug level and give the zeroed result.
png_header png_read_header(const std::uint8_t* data, std::size_t size)
{
    png_header result;
    png_error_state errors;
    png_memory_source source{data, size, 0};
    png_read_objects objects;
    if (!create_reader(objects, errors, source, false)) {
        return result;
    }
    png_header_fields header;
    if (!read_info(objects, header)) {
        base::log_debug(logger, "Could read image metadata from content.");
        return result;
    }
    result.width = header.width;
    result.height = header.height;
    // A header with an empty side keeps channels at 0.
    if (result.width != 0 && result.height != 0) {
        result.channels = decoded_channels(header.color_type);
    }
    return result;
}

byte_vector png_encode(const std::array<std::int32_t, 3>& shape, const std::uint8_t* pixels, std::size_t size)
{
    const std::int32_t channels = shape[0];
    const std::int32_t height = shape[1];
    const std::int32_t width = shape[2];
    if (channels <= 0 || height <= 0 || width <= 0) {
        return {};
    }
    int color_type = 0;
    switch (channels) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: throw exception("PNG cannot hold " + std::to_string(channels) + " channels");
    }
    // All three factors are positive 32-bit values and channels is at most 4, so the product fits
    // 64 bits and the division below never divides by zero.
    const std::uint64_t samples = std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(channels);
    const std::uint64_t bits = std::uint64_t(size) * 8 / samples;
    // The division truncates, so the product test is needed to catch leftover bytes: 13 bytes for
    // 12 samples gives 104 / 12 = 8 bits, but 12 * 1 is not 13. With 12 samples only 12 or 24
    // bytes pass.
    if ((bits != 8 && bits != 16) || samples * (bits / 8) != size) {
        throw exception("PNG pixel data of " + std::to_string(size) + " bytes does not fit " +
                        std::to_string(channels) + " x " + std::to_string(height) + " x " + std::to_string(width) +
                        " samples of 8 or 16 bits");
    }
    png_error_state errors;
    png_write_objects objects;
    objects.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, impl::png_error_handler, impl::png_warning_handler);
    if (objects.png == nullptr) {
        return {};
    }
    objects.info = png_create_info_struct(objects.png);
    if (objects.info == nullptr) {
        return {};
    }
    const std::uint64_t row_bytes = std::uint64_t(channels) * std::uint64_t(width) * (bits / 8);
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (std::int32_t r = 0; r < height; ++r) {
        // The cast only satisfies libpng's row pointer type. It copies each row to its own buffer
        // before transforming it, so the byte swap does not alter the caller's pixels.
        rows[r] = const_cast<png_bytep>(pixels) + std::uint64_t(r) * row_bytes;
    }
    byte_vector out;
    if (!write_png(objects, out, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   static_cast<int>(bits), color_type, rows.data())) {
        throw exception(std::string("PNG encoding failed: ") + errors.message);
    }
    return out;
}

} // namespace codecs
