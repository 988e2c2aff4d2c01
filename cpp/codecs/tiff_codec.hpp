#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"

namespace codecs {

// Decodes the first image of a TIFF through libtiff's RGBA reader: 1 byte per
// pixel for white-is-zero and black-is-zero images, RGB otherwise (alpha is
// dropped). Throws codecs::exception when the TIFF cannot be opened, is of a
// kind the RGBA reader does not support, or any of its strips or tiles fails.
image_data tiff_decode(const std::uint8_t* data, std::size_t size);

// A TIFF decoded to the samples its file stores.
struct tiff_stored_image {
    image_data image;
    std::uint32_t channels = 0;
    // 8, or 16 for 16-bit gray images, whose samples take two bytes each in
    // the machine's byte order.
    std::uint32_t bit_depth = 8;
};

// Decodes the first image of a TIFF to the samples as the file stores them
// for strips of 8-bit gray, gray and alpha, RGB and RGBA pixels (an
// unassociated or unspecified extra sample kept as stored), of 16-bit gray
// pixels, and of palette indices of 1, 2, 4 or 8 bits, one byte per index,
// all in the top-left orientation; every other layout as tiff_decode gives
// it. Throws as tiff_decode does.
tiff_stored_image tiff_decode_stored(const std::uint8_t* data, std::size_t size);

} // namespace codecs
