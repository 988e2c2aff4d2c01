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

} // namespace codecs
