/*
 * Callbacks that let libpng report errors by a long jump and read from a span of memory, plus the
 * channel count of each colour type.
 */
#include "codecs/impl/png_support.hpp"

#include <cstring>

namespace codecs::impl {

void png_error_handler(png_structp png, png_const_charp message)
{
    auto* state = static_cast<png_error_state*>(png_get_error_ptr(png));
    if (state != nullptr) {
        // Copying one byte less than the array holds leaves its zeroed last byte as the
        // terminator, so a longer message is cut.
        std::strncpy(state->message, message != nullptr ? message : "", sizeof(state->message) - 1);
    }
    png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count)
{
    auto* source = static_cast<png_memory_source*>(png_get_io_ptr(png));
    // The offset never passes the size, so this subtraction cannot wrap, while offset + count
    // could.
    if (count > source->size - source->offset) {
        png_error(png, "PNG input buffer is incomplete");
    }
    std::memcpy(out, source->data + source->offset, count);
    source->offset += count;
}

std::uint32_t png_channels_of_color_type(int color_type) noexcept
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 4;
    }
}

} // namespace codecs::impl
