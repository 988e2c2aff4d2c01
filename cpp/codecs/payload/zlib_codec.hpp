#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// One complete zlib stream of the input; empty input gives an empty vector.
byte_vector zlib_compress(const std::uint8_t* data, std::size_t size);

// The bytes of one zlib stream. `expected_size` is the first capacity (1024
// when negative); an empty input or an expected size of 0 gives an empty vector.
byte_vector zlib_decompress(const std::uint8_t* data, std::size_t size, std::int32_t expected_size);

} // namespace codecs
