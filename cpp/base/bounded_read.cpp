/*
 * Checks that a range lies inside a buffer before anything is copied from it. The fixed-width
 * reads share one template, which calls require_bytes first and returns the value with the offset
 * after it, so a caller chains reads by passing that offset on. require_elements checks a whole
 * array without reading it.
 */
#include "base/bounded_read.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace format {

void require_bytes(byte_span buffer, std::int64_t offset, std::uint64_t n)
{
    const std::uint64_t size = buffer.size();
    // The offset is compared first, so the subtraction cannot wrap, and offset + n, which could,
    // is never formed. With 10 bytes and offset 8, n = 2 passes and n = 3 throws.
    if (offset >= 0 && static_cast<std::uint64_t>(offset) <= size && size - static_cast<std::uint64_t>(offset) >= n) {
        return;
    }
    throw truncated_buffer(
        fmt::format("serialized buffer of {} bytes cannot supply {} bytes at offset {}", size, n, offset));
}

void require_elements(byte_span buffer, std::int64_t offset, std::int64_t count, std::int64_t width)
{
    const std::uint64_t size = buffer.size();
    if (offset < 0 || count < 0 || static_cast<std::uint64_t>(offset) > size) {
        throw truncated_buffer(
            fmt::format("serialized buffer of {} bytes cannot supply {} elements at offset {}", size, count, offset));
    }
    const std::uint64_t room = size - static_cast<std::uint64_t>(offset);
    // A width below 1 counts as one byte, which rules out a division by zero and still bounds the
    // count.
    const std::uint64_t per = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 1));
    // Divides because count * width could overflow: 10 bytes of room at width 4 hold 2 elements,
    // so a count of 3 throws.
    if (room / per < static_cast<std::uint64_t>(count)) {
        throw truncated_buffer(
            fmt::format("serialized buffer of {} bytes cannot supply {} elements of {} bytes at offset {}", size, count,
                        width, offset));
    }
}

namespace {

template <typename T>
std::pair<T, std::int64_t> read_le(byte_span buffer, std::int64_t offset)
{
    require_bytes(buffer, offset, sizeof(T));
    T value{};
    // Copied bytewise, since the offset need not be aligned for T.
    std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return {value, offset + static_cast<std::int64_t>(sizeof(T))};
}

} // namespace

std::pair<std::uint8_t, std::int64_t> read_u8(byte_span buffer, std::int64_t offset)
{
    return read_le<std::uint8_t>(buffer, offset);
}

std::pair<std::uint32_t, std::int64_t> read_u32(byte_span buffer, std::int64_t offset)
{
    return read_le<std::uint32_t>(buffer, offset);
}

std::pair<std::uint64_t, std::int64_t> read_u64(byte_span buffer, std::int64_t offset)
{
    return read_le<std::uint64_t>(buffer, offset);
}

std::pair<std::int64_t, std::int64_t> read_count(byte_span buffer, std::int64_t offset)
{
    auto [value, next] = read_u64(buffer, offset);
    // Checked before the cast below, which would otherwise make such a count negative.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw truncated_buffer(fmt::format("serialized buffer of {} bytes cannot supply {} elements at offset {}",
                                           buffer.size(), value, next));
    }
    return {static_cast<std::int64_t>(value), next};
}

} // namespace format
