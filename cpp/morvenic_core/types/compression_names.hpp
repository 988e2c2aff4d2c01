#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/payload/compression.hpp"

// The one-byte compression codes of samples and chunks under the names the
// column types use, with the name parser of the JSON and text forms.
namespace morvenic_core {

namespace compression {
// The codec layer's identifiers as the bytes the column types hold, also under
// the column types' spelling of the three whose names differ.
inline constexpr std::uint8_t none = codecs::compression_byte(codecs::compression::none);
inline constexpr std::uint8_t png = codecs::compression_byte(codecs::compression::png);
inline constexpr std::uint8_t apng = codecs::compression_byte(codecs::compression::apng);
inline constexpr std::uint8_t jpeg = codecs::compression_byte(codecs::compression::jpeg);
inline constexpr std::uint8_t tiff = codecs::compression_byte(codecs::compression::tiff);
inline constexpr std::uint8_t jp2 = codecs::compression_byte(codecs::compression::jp2);
inline constexpr std::uint8_t bmp = codecs::compression_byte(codecs::compression::bmp);
inline constexpr std::uint8_t nii = codecs::compression_byte(codecs::compression::nii);
inline constexpr std::uint8_t nii_gz = codecs::compression_byte(codecs::compression::nii_gz);
inline constexpr std::uint8_t dcm = codecs::compression_byte(codecs::compression::dcm);
inline constexpr std::uint8_t lz4 = codecs::compression_byte(codecs::compression::lz4);
inline constexpr std::uint8_t wav = codecs::compression_byte(codecs::compression::wav);
inline constexpr std::uint8_t mp3 = codecs::compression_byte(codecs::compression::mp3);
inline constexpr std::uint8_t mp4 = codecs::compression_byte(codecs::compression::mp4);
inline constexpr std::uint8_t mkv = codecs::compression_byte(codecs::compression::mkv);
inline constexpr std::uint8_t avi = codecs::compression_byte(codecs::compression::avi);
inline constexpr std::uint8_t stl = codecs::compression_byte(codecs::compression::stl);
inline constexpr std::uint8_t ply = codecs::compression_byte(codecs::compression::ply);
inline constexpr std::uint8_t zlib = codecs::compression_byte(codecs::compression::zlib);
inline constexpr std::uint8_t null = none;
inline constexpr std::uint8_t tif = tiff;
inline constexpr std::uint8_t zstd = zlib;
inline constexpr std::uint8_t unknown = codecs::compression_byte(codecs::last_known_compression) + 1;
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
