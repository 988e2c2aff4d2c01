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

// Which samples a decoded TIFF gives.
enum class tiff_samples : std::uint8_t {
    // Through the RGBA reader as above.
    gray_or_rgb,
    // The samples as the file stores them for strips of 8-bit gray, gray and
    // alpha, RGB and RGBA pixels (unassociated or unspecified extra sample,
    // kept as stored) and of palette indices of 1, 2, 4 or 8 bits, one byte
    // per index, all in the top-left orientation; every other layout as
    // gray_or_rgb.
    as_stored,
};

image_data tiff_decode(const std::uint8_t* data, std::size_t size, tiff_samples samples);

} // namespace codecs
