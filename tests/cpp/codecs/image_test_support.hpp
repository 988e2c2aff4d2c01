#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/payload/byte_vector.hpp"

namespace codecs_test {

using bytes = std::vector<std::uint8_t>;

bytes to_bytes(const codecs::byte_vector& v);

// Deterministic pixel values for w x h x channels samples.
bytes pattern(std::size_t count, std::uint32_t seed = 1);

// Runs a decoder over every prefix in `cuts` and over every single-byte
// mutation at the given offsets; each must either throw a codecs::exception
// or, for mutations only, decode (bytes the format cannot check). A
// truncation never decodes; every refusal has a message.
void expect_truncations_fail(const bytes& data, const std::vector<std::size_t>& cuts,
                             const std::function<void(const std::uint8_t*, std::size_t)>& decode,
                             const std::string& name);
void expect_mutations_are_safe(const bytes& data, const std::vector<std::size_t>& offsets,
                               const std::function<void(const std::uint8_t*, std::size_t)>& decode,
                               const std::string& name);

// Cut points: every byte of the first `head` bytes, then a spread over the rest.
std::vector<std::size_t> cut_points(std::size_t size, std::size_t head = 64);

// PNG chunk builder (length, type, data, CRC).
bytes png_chunk(const std::string& type, const bytes& data);
void append(bytes& out, const bytes& more);
void put_be32(bytes& out, std::uint32_t value);
void put_le16(bytes& out, std::uint16_t value);
void put_le32(bytes& out, std::uint32_t value);

} // namespace codecs_test
