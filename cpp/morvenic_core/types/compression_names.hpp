#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one-byte compression codes of samples and chunks under the names the
// column types use, with the name parser of the JSON and text forms.
namespace morvenic_core {

namespace compression {
inline constexpr std::uint8_t null = 0;
inline constexpr std::uint8_t png = 1;
inline constexpr std::uint8_t apng = 2;
inline constexpr std::uint8_t jpeg = 3;
inline constexpr std::uint8_t tif = 4;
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
inline constexpr std::uint8_t zstd = 18;
inline constexpr std::uint8_t unknown = 19;
} // namespace compression

// "null", "png", ..., "zstd" for codes 0 to 18; "unknown" for any other code
// (the codec layer's table).
std::string compression_name(std::uint8_t code);

// The code of a name, compared exactly: the eighteen names and "null", plus
// "jpg", "tiff", "jpeg2000" and "zlib" for jpeg, tif, jp2 and zstd. Any other
// text logs the warning "unknown compression: {}" under the logger
// "morvenic" and gives compression::unknown. Never throws.
std::uint8_t compression_from_name(std::string_view name) noexcept;

} // namespace morvenic_core
