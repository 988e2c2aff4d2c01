#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"

namespace codecs {

// Decodes every frame of an animated PNG (a plain PNG is one frame), composes
// them on the canvas by their frame controls and returns, for every canvas
// pixel p and frame f, the red channel of p in frame f at byte p * F + f.
// Throws codecs::exception for data that is not a PNG, a chunk that is
// corrupt or runs past the end, frame controls outside the canvas, frames the
// PNG reader refuses, and data that ends before its IEND chunk.
image_data decode_apng_frames(const std::uint8_t* data, std::size_t size);

} // namespace codecs
