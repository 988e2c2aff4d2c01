#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"
#include "codecs/payload/byte_vector.hpp"

namespace codecs {

struct png_header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
};

// Decodes a whole PNG. Palette images come out as RGB (channels 3); samples
// below 8 bits are scaled to one byte each (a 1-bit image gives 0x00 / 0xFF).
// Throws codecs::exception when the file is not a PNG, is corrupt or is cut short.
png_image png_decode(const std::uint8_t* data, std::size_t size);

// Reduces the samples of a 16-bit image to 8 bits by keeping the high byte
// of each (value >> 8), as image libraries reduce such images; the bit depth
// becomes 8. Images of 8 bits or fewer are left as they are.
void png_keep_high_bytes(png_image& image);

// Width, height and channels from the header, all 0 when it cannot be read.
// Channels follow png_decode (palette images report 3).
png_header png_read_header(const std::uint8_t* data, std::size_t size);

// Encodes channels x height x width pixels (the shape's order) of 8 or 16 bits
// (16-bit samples little-endian); the bit depth follows from the byte count.
// 1 channel is gray, 2 gray with alpha, 3 RGB, 4 RGBA. A shape with a
// non-positive entry gives an empty vector; other channel counts and byte
// counts that fit neither depth throw codecs::exception.
byte_vector png_encode(const std::array<std::int32_t, 3>& shape, const std::uint8_t* pixels, std::size_t size);

} // namespace codecs
