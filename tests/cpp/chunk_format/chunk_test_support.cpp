/*
 * Makes test data and takes chunks through a full round trip. pattern and gradient produce
 * repeatable bytes, and array_of turns bytes into an array. write_chunk feeds arrays to a chunk
 * writer, and read_chunk decodes the stored chunk back into arrays, whose bytes bytes_of returns
 * for comparison.
 */
#include "chunk_test_support.hpp"

#include <cmath>

#include "base/read_buffer.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"

namespace chunk_test {

bytes pattern(std::size_t count, std::uint32_t seed)
{
    bytes out(count);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        // The state wraps modulo 2^32, where the low bits repeat after short periods, so the top
        // byte is taken.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

bytes gradient(std::size_t height, std::size_t width, std::size_t channels)
{
    bytes out(height * width * channels);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < channels; ++c) {
                // The value wraps past 255, which would put a sharp edge in the image: with y and
                // c at 0, x = 53 gives 252 and x = 54 gives 0. Keep 4x + 3y + 20c at 215 or less
                // for a smooth one.
                out[(y * width + x) * channels + c] = static_cast<std::uint8_t>(40 + 4 * x + 3 * y + 20 * c);
            }
        }
    }
    return out;
}

nd::array array_of(const bytes& data, const icm::shape& shape, nd::dtype dtype)
{
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data)), shape, dtype);
}

bytes bytes_of(const nd::array& a)
{
    // An array that is not contiguous is evaluated first, and e keeps the result alive until its
    // bytes are copied out.
    const nd::array e = a.is_contiguous() ? a : nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

bytes to_bytes(const chunk_format::byte_vector& v)
{
    return {v.begin(), v.end()};
}

chunk_format::byte_vector write_chunk(std::uint8_t chunk_compression, std::uint8_t sample_compression,
                                      const std::vector<nd::array>& samples)
{
    const auto writer = chunk_format::make_chunk_writer(static_cast<codecs::compression>(chunk_compression),
                                                        static_cast<codecs::compression>(sample_compression));
    for (const nd::array& s : samples) {
        writer->add_sample(s);
    }
    return chunk_format::write_chunk_bytes(*writer);
}

std::vector<nd::array> read_chunk(const chunk_format::byte_vector& chunk, std::uint8_t chunk_compression,
                                  std::uint8_t sample_compression, nd::dtype dtype)
{
    const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    // The chunk compression is undone here for the whole payload, the sample compression below for
    // each sample. Both codes and the dtype come from the caller and must match those used for
    // writing.
    const chunk_format::decoded_chunk loaded =
        chunk_format::impl::decode_chunk_payload(buffer, chunk_compression, dtype);
    std::vector<nd::array> out;
    for (std::uint64_t i = 0; i < loaded.sample_count(); ++i) {
        const auto stored = loaded.sample(i);
        const icm::shape shape = chunk_format::impl::shape_of_sample(loaded.header.shapes, i);
        out.push_back(chunk_format::decode_sample(stored.data(), stored.size(), shape, false, nd::to_code(dtype),
                                                  sample_compression));
    }
    return out;
}

} // namespace chunk_test
