#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"
#include "codecs/payload/byte_vector.hpp"

namespace codecs {

struct jpeg_header {
    std::uint32_t components = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
};

// Decodes a JPEG into 8-bit samples: gray 1 byte, 2-component 2 bytes, colour
// 3 bytes per pixel; CMYK (stored inverted, Adobe style) is converted to RGB.
// Throws codecs::exception when the data is not a JPEG, is corrupt or is cut
// short, and codecs::invalid_jpeg_channels for more than 4 components.
image_data jpeg_decode(const std::uint8_t* data, std::size_t size);

// Component count and output size from the header; zeros when it cannot be read.
jpeg_header jpeg_read_header(const std::uint8_t* data, std::size_t size);

// Appends a baseline JPEG (quality 70) of width x height pixels of 1 (gray) or
// 3 (RGB) channels to `out`; nothing when width or height is 0. Throws
// codecs::invalid_jpeg_channels for other channel counts.
void jpeg_encode(const std::uint8_t* pixels, std::size_t size, std::uint32_t width, std::uint32_t height,
                 byte_vector& out);

} // namespace codecs
