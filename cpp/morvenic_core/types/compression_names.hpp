#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/payload/compression.hpp"

// The one-byte compression codes of samples and chunks under the names the
// column types use, with the name parser of the JSON and text forms.
namespace morvenic_core {

namespace compression {
// The codec layer's identifiers, under the column types' spelling of the
// three whose names differ.
using namespace codecs::compression_id;
inline constexpr std::uint8_t null = codecs::compression_id::none;
inline constexpr std::uint8_t tif = codecs::compression_id::tiff;
inline constexpr std::uint8_t zstd = codecs::compression_id::zlib;
inline constexpr std::uint8_t unknown = codecs::compression_id::last_known + 1;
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
