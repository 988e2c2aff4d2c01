#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace icm {
class json;
}

namespace codecs {

// One-byte identifiers of sample and chunk compressions. The values are the
// bytes that chunks, datafile formats and column types store; any byte read
// back converts to this type, also one above `last_known_compression`.
enum class compression : std::uint8_t {
    none = 0,
    png = 1,
    apng = 2,
    jpeg = 3,
    tiff = 4,
    jp2 = 5,
    bmp = 6,
    nii = 7,
    nii_gz = 8,
    dcm = 9,
    lz4 = 10,
    wav = 11,
    mp3 = 12,
    mp4 = 13,
    mkv = 14,
    avi = 15,
    stl = 16,
    ply = 17,
    // Printed and stored as "zstd"; the payload is a zlib stream.
    zlib = 18,
};

inline constexpr compression last_known_compression = compression::zlib;

// The stored byte of an identifier.
constexpr std::uint8_t compression_byte(compression id) noexcept
{
    return static_cast<std::uint8_t>(id);
}

// "png", "jpeg", ..., "unknown" for identifiers above 18.
std::string compression_name(compression id);

// ".png", ".jpg", ...; empty for 0, 10, 18 and unknown identifiers.
std::string compression_extension(compression id);

// The name as a JSON string for identifiers 1 to 18, an empty object otherwise
// (callers include "icm/json_wrapper/json.hpp" to use the value).
icm::json compression_to_json(compression id);

// The identifier whose byte signature the buffer carries, none when none does.
compression detect_compression(const std::uint8_t* data, std::size_t size);

// NIfTI-1 or NIfTI-2 header, or any gzip stream.
bool is_nifti(const std::uint8_t* data, std::size_t size);

constexpr std::uint32_t byte_swap32(std::uint32_t value) noexcept
{
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

} // namespace codecs
