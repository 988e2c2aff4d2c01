#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vek::impl {

// Little-endian reads at explicit offsets of a stored file. Every offset and
// length is checked against the file's size in 64-bit arithmetic, so counts
// read from the file can never wrap a position back inside it.
class byte_cursor {
public:
    explicit byte_cursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::size_t size() const noexcept { return bytes_.size(); }

    // Whether [offset, offset + length) lies inside the file.
    bool holds(std::uint64_t offset, std::uint64_t length) const noexcept
    {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    std::uint8_t u8(std::uint64_t offset) const noexcept { return bytes_[offset]; }

    std::uint32_t u32(std::uint64_t offset) const noexcept
    {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::uint64_t u64(std::uint64_t offset) const noexcept
    {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    const std::uint8_t* at(std::uint64_t offset) const noexcept { return bytes_.data() + offset; }

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace vek::impl
