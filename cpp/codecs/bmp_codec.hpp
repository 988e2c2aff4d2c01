#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"

namespace codecs {

// Decodes an uncompressed bottom-up Windows bitmap of 8 (palette indices as
// gray), 24 (RGB) or 32 (RGBA, BGRA masks in sRGB only) bits per pixel.
// Throws codecs::invalid_bmp_file for a wrong signature, an info header
// shorter than 40 bytes or a file too short for its header or rows,
// bmp_unexpected_pixel_format for compressed (run-length, JPEG, PNG) pixels,
// and the other bmp_* exceptions for layouts it does not read.
image_data bmp_decode(const std::uint8_t* data, std::size_t size);

} // namespace codecs
