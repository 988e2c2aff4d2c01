#pragma once

#include <cstdint>
#include <vector>

#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "codecs/payload/compression.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace chunk_test {

using bytes = std::vector<std::uint8_t>;

// Deterministic bytes that vary from position to position.
bytes pattern(std::size_t count, std::uint32_t seed = 1);

// A smooth 8-bit image, for lossy encoders.
bytes gradient(std::size_t height, std::size_t width, std::size_t channels);

// An array of that shape and dtype over a copy of the bytes.
nd::array array_of(const bytes& data, const icm::shape& shape, nd::dtype dtype);

// The array's element bytes.
bytes bytes_of(const nd::array& a);

bytes to_bytes(const chunk_format::byte_vector& v);

// The stored byte of a compression, as the chunk readers and the column
// descriptors take it.
constexpr std::uint8_t code(codecs::compression c)
{
    return codecs::compression_byte(c);
}

// A stored chunk from a writer of those compressions fed the samples one by one.
chunk_format::byte_vector write_chunk(std::uint8_t chunk_compression, std::uint8_t sample_compression,
                                      const std::vector<nd::array>& samples);

// Every sample of a stored chunk decoded back, as a full reader does.
std::vector<nd::array> read_chunk(const chunk_format::byte_vector& chunk, std::uint8_t chunk_compression,
                                  std::uint8_t sample_compression, nd::dtype dtype);

} // namespace chunk_test
