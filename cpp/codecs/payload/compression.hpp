#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


namespace icm {
class json;
}

namespace codecs {

// One-byte identifiers of sample and chunk compressions.
namespace compression_id {
inline constexpr std::uint8_t none = 0;
inline constexpr std::uint8_t png = 1;
inline constexpr std::uint8_t apng = 2;
inline constexpr std::uint8_t jpeg = 3;
inline constexpr std::uint8_t tiff = 4;
inline constexpr std::uint8_t jp2 = 5;
inline constexpr std::uint8_t bmp = 6;
inline constexpr std::uint8_t nii = 7;
inline constexpr std::uint8_t nii_gz = 8;
inline constexpr std::uint8_t dcm = 9;
inline constexpr std::uint8_t lz4 = 10;
inline constexpr std::uint8_t wav = 11;
inline constexpr std::uint8_t mp3 = 12;
inline constexpr std::uint8_t mp4 = 13;
inline constexpr std::uint8_t mkv = 14;
inline constexpr std::uint8_t avi = 15;
inline constexpr std::uint8_t stl = 16;
inline constexpr std::uint8_t ply = 17;
// Printed and stored as "zstd"; the payload is a zlib stream.
inline constexpr std::uint8_t zlib = 18;
inline constexpr std::uint8_t last_known = 18;
} // namespace compression_id

// "png", "jpeg", ..., "unknown" for identifiers above 18.
std::string compression_name(std::uint8_t id);

// ".png", ".jpg", ...; empty for 0, 10, 18 and unknown identifiers.
std::string compression_extension(std::uint8_t id);

// The name as a JSON string for identifiers 1 to 18, an empty object otherwise
// (callers include "icm/json_wrapper/json.hpp" to use the value).
icm::json compression_to_json(std::uint8_t id);

// The identifier whose byte signature the buffer carries, 0 when none does.
std::uint8_t detect_compression(const std::uint8_t* data, std::size_t size);

// NIfTI-1 or NIfTI-2 header, or any gzip stream.
bool is_nifti(const std::uint8_t* data, std::size_t size);

constexpr std::uint32_t byte_swap32(std::uint32_t value) noexcept
{
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

} // namespace codecs
