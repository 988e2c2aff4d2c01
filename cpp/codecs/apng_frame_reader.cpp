/*
 * Feeds the chunks of one PNG image at a time to libpng's push reader, collects RGBA rows and lays
 * such rows onto a canvas. A reader is started, fed chunk by chunk, then finished or released;
 * meanwhile libpng calls on_frame_info once and on_frame_row as rows decode. Both callbacks reach
 * the caller's apng_frame_buffer through a registered pointer, so that buffer must stay in place
 * until the reader is gone. Library errors arrive by longjmp and become return codes.
 */
#include "codecs/apng_frame_reader.hpp"

#include <csetjmp>
#include <cstring>

namespace codecs {

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t empty_iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

apng_frame_buffer* frame_of(png_structp png)
{
    return static_cast<apng_frame_buffer*>(png_get_progressive_ptr(png));
}

// Runs when libpng reaches the first image data, after any palette or transparency chunk, so the
// output format is settled before a row is decoded.
void on_frame_info(png_structp png, png_infop info)
{
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    auto* frame = frame_of(png);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(width) * 4) {
        png_error(png, "APNG frame rows are not 8-bit RGBA");
    }
    // An exception must not unwind through the C library, and png_error jumps away, which must not
    // happen inside a catch block. The flag carries the failure out of the handler first.
    bool allocated = true;
    try {
        frame->pixels.assign(std::size_t(width) * height * 4, 0);
        frame->rows.resize(height);
    } catch (...) {
        allocated = false;
    }
    if (!allocated) {
        png_error(png, "APNG frame buffer cannot be allocated");
    }
    for (png_uint_32 r = 0; r < height; ++r) {
        frame->rows[r] = frame->pixels.data() + std::size_t(r) * width * 4;
    }
    frame->width = width;
    frame->height = height;
}

// For interlaced images new_row is null where a pass adds nothing to a row; otherwise the pass's
// pixels are merged into what earlier passes left there.
void on_frame_row(png_structp png, png_bytep new_row, png_uint_32 row_number, int)
{
    auto* frame = frame_of(png);
    if (new_row != nullptr && row_number < frame->height) {
        png_progressive_combine_row(png, frame->rows[row_number], new_row);
    }
}

// The jump target is set anew on each call because one set by a function that has returned, such
// as start, is no longer valid.
bool feed(png_structp png, png_infop info, const std::uint8_t* bytes, std::size_t count)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_process_data(png, info, const_cast<png_bytep>(bytes), count);
    return true;
}

bool start(png_structp png, png_infop info, apng_frame_buffer& frame, bool feed_chunks,
           std::span<const std::uint8_t> ihdr_chunk, const std::vector<byte_vector>& chunks)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_progressive_read_fn(png, &frame, on_frame_info, on_frame_row, nullptr);
    png_process_data(png, info, const_cast<png_bytep>(png_signature), sizeof(png_signature));
    png_process_data(png, info, const_cast<png_bytep>(ihdr_chunk.data()), ihdr_chunk.size());
    if (feed_chunks) {
        for (const auto& chunk : chunks) {
            png_process_data(png, info, const_cast<png_bytep>(chunk.data()), chunk.size());
        }
    }
    return true;
}

} // namespace

void apng_release_frame_reader(png_structp& png, png_infop& info) noexcept
{
    if (png != nullptr) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
    png = nullptr;
    info = nullptr;
}

int apng_start_frame_reader(png_structp& png, png_infop& info, apng_frame_buffer& frame, bool feed_chunks,
                            std::span<const std::uint8_t> ihdr_chunk, const std::vector<byte_vector>& chunks)
{
    // The handles must be null or a live reader; a live one is destroyed, so the same pair can
    // serve frame after frame.
    apng_release_frame_reader(png, info);
    frame.width = 0;
    frame.height = 0;
    frame.errors = {};
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &frame.errors, impl::png_error_handler,
                                 impl::png_warning_handler);
    if (png == nullptr) {
        return 1;
    }
    info = png_create_info_struct(png);
    if (info == nullptr || !start(png, info, frame, feed_chunks, ihdr_chunk, chunks)) {
        apng_release_frame_reader(png, info);
        return 1;
    }
    return 0;
}

// On failure the reader stays allocated, and the caller still has to release it.
int apng_feed_chunk(png_structp png, png_infop info, const std::uint8_t* chunk, std::size_t count)
{
    if (png == nullptr || info == nullptr) {
        return 1;
    }
    return feed(png, info, chunk, count) ? 0 : 1;
}

int apng_finish_frame(png_structp& png, png_infop& info)
{
    if (png == nullptr || info == nullptr) {
        return 1;
    }
    // The progressive reader accepts an image stream that ends early; the
    // frame is whole only when its last row (of its last pass) has arrived.
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    // Passes count from 0, so 7 means all seven are done. Without interlacing the row number
    // equals the height after the last row: 10 for 10 rows.
    const bool complete = interlaced ? png_get_current_pass_number(png) >= 7
                                     : png_get_current_row_number(png) >= png_get_image_height(png, info);
    if (!complete) {
        auto* frame = frame_of(png);
        std::strncpy(frame->errors.message, "frame data ends before its last row", sizeof(frame->errors.message) - 1);
        apng_release_frame_reader(png, info);
        return 1;
    }
    const bool fed = feed(png, info, empty_iend, sizeof(empty_iend));
    apng_release_frame_reader(png, info);
    return fed ? 0 : 1;
}

void apng_compose_frame(std::uint8_t* const* canvas_rows, const std::uint8_t* const* frame_rows, bool blend,
                        std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height)
{
    for (std::uint32_t r = 0; r < height; ++r) {
        std::uint8_t* dst = canvas_rows[y + r] + std::size_t(x) * 4;
        const std::uint8_t* src = frame_rows[r];
        if (!blend) {
            std::memcpy(dst, src, std::size_t(width) * 4);
            continue;
        }
        for (std::uint32_t c = 0; c < width; ++c, dst += 4, src += 4) {
            const unsigned source_alpha = src[3];
            const unsigned canvas_alpha = dst[3];
            if (source_alpha == 0) {
                continue;
            }
            if (source_alpha == 255 || canvas_alpha == 0) {
                std::memcpy(dst, src, 4);
                continue;
            }
            // Weights of source and canvas, both scaled by 255. With source alpha 128 over an
            // opaque canvas g is 32640 and h is 32385, so red 200 over 100 gives 9766500 / 65025 =
            // 150, and alpha becomes 128 + 127 = 255. Source alpha is at least 1 here, so g + h
            // cannot be 0.
            const unsigned g = source_alpha * 255;
            const unsigned h = (255 - source_alpha) * canvas_alpha;
            for (int k = 0; k < 3; ++k) {
                dst[k] = static_cast<std::uint8_t>((src[k] * g + dst[k] * h) / (g + h));
            }
            dst[3] = static_cast<std::uint8_t>(source_alpha + h / 255);
        }
    }
}

} // namespace codecs
