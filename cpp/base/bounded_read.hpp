#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/exception.hpp"

// Bounds-checked reads of little-endian fields from a byte buffer whose
// contents come from outside the process (stored or transmitted bytes). Every
// read checks offset and length against the buffer first and throws
// format::truncated_buffer instead of touching bytes it does not have.
namespace format {

using byte_span = std::span<const std::uint8_t>;

BASE_EXCEPTION_CLASS(truncated_buffer, base::exception);

// Returns when 0 <= offset <= size and size - offset >= n; throws otherwise
// with "serialized buffer of {} bytes cannot supply {} bytes at offset {}".
void require_bytes(byte_span buffer, std::int64_t offset, std::uint64_t n);

// Returns when count elements of width bytes each lie inside the buffer from
// offset on. Negative counts or offsets, and an offset past the end, throw
// "... cannot supply {} elements at offset {}"; too few bytes throw
// "... cannot supply {} elements of {} bytes at offset {}".
void require_elements(byte_span buffer, std::int64_t offset, std::int64_t count, std::int64_t width);

// Reads a little-endian value at offset; returns it and the offset after it.
std::pair<std::uint8_t, std::int64_t> read_u8(byte_span buffer, std::int64_t offset);
std::pair<std::uint32_t, std::int64_t> read_u32(byte_span buffer, std::int64_t offset);
std::pair<std::uint64_t, std::int64_t> read_u64(byte_span buffer, std::int64_t offset);

// A u64 count read from the buffer, checked to be representable as a
// non-negative signed 64-bit count (larger values cannot be backed by any
// buffer and are reported as truncation).
std::pair<std::int64_t, std::int64_t> read_count(byte_span buffer, std::int64_t offset);

} // namespace format
