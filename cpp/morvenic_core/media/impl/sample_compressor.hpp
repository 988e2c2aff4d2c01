#pragma once

#include <cstdint>

#include "codecs/payload/byte_vector.hpp"
#include "nd/values/array.hpp"

namespace morvenic_core::impl {

// The compressed bytes of one evaluated sample: png and jpeg encode an image
// of (height, width[, channels]) uint8 (png also uint16) elements, lz4 and
// zstd compress the raw bytes, any other known code copies them. Codes above
// 18 throw "Compression type is not supported: <name>".
codecs::byte_vector compress_sample(const nd::array& evaluated, std::uint8_t compression);

} // namespace morvenic_core::impl
