/*
 * Maps compression codes to names and back. Code to name is left to the codec layer, while name to
 * code searches two local tables, so both sides have to agree on the numbering.
 */
#include "morvenic_core/types/compression_names.hpp"

#include <array>
#include <utility>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "codecs/payload/compression.hpp"

namespace morvenic_core {

namespace {

// The position is the code: "png" at index 1 reads as code 1 and "zstd" at index 18 as code 18.
// Inserting or reordering entries would change what stored names mean.
constexpr std::array<std::string_view, 19> names = {
    "null", "png", "apng", "jpeg", "tif", "jp2", "bmp", "nii", "nii.gz", "dcm",
    "lz4",  "wav", "mp3",  "mp4",  "mkv", "avi", "stl", "ply", "zstd",
};

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> aliases = {{
    {"jpg", compression::jpeg},
    {"tiff", compression::tif},
    {"jpeg2000", compression::jp2},
    {"zlib", compression::zstd},
}};

} // namespace

std::string compression_name(std::uint8_t code)
{
    return codecs::compression_name(static_cast<codecs::compression>(code));
}

std::uint8_t compression_from_name(std::string_view name) noexcept
{
    for (std::size_t code = 0; code < names.size(); ++code) {
        if (names[code] == name) {
            return static_cast<std::uint8_t>(code);
        }
    }
    for (const auto& [alias, code] : aliases) {
        if (alias == name) {
            return code;
        }
    }
    // The fallback is one past the last known code, so callers can detect it with a single
    // comparison.
    base::log_warning(base::logger_names::root, "unknown compression: {}", name);
    return compression::unknown;
}

} // namespace morvenic_core
