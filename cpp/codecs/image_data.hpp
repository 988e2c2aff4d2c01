#pragma once

#include <cstdint>

#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// A decoded PNG: row-major, top row first, channels interleaved; samples of
// 16-bit images are little-endian, samples of fewer than 8 bits take one byte.
struct png_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::uint32_t bit_depth = 0;
    byte_vector pixels;
};

// A decoded image of 8-bit samples: row-major, top row first, channels
// interleaved; the channel count is pixels.size() / (width * height).
struct image_data {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    byte_vector pixels;
};

} // namespace codecs
