#pragma once

#include <cstddef>
#include <cstdint>

#include <png.h>

namespace codecs::impl {

// Error state of one libpng object: the error handler records the message and
// long-jumps back to the codec function that installed the jump buffer.
struct png_error_state {
    char message[256] = {};
};

void png_error_handler(png_structp png, png_const_charp message);
void png_warning_handler(png_structp png, png_const_charp message);

// Memory source of a PNG reader: a read past the end raises the libpng error
// "PNG input buffer is incomplete".
struct png_memory_source {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count);

// Channels of a PNG colour type: gray 1, RGB 3, palette 1, gray-alpha 2, RGBA 4.
std::uint32_t png_channels_of_color_type(int color_type) noexcept;

} // namespace codecs::impl
