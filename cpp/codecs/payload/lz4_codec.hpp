#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// A 4-byte little-endian raw size followed by one LZ4 block; the empty input
// gives the four bytes 00 00 00 00.
byte_vector lz4_compress(const std::uint8_t* data, std::size_t size);

// Reads the sized block form above, or a standard LZ4 frame (recognised by its
// magic number in the first four bytes). `expected_size` is only tested for
// zero (callers that do not know it pass -1); an empty input or an expected
// size of 0 gives an empty vector.
byte_vector lz4_decompress(const std::uint8_t* data, std::size_t size, std::int32_t expected_size);

} // namespace codecs
