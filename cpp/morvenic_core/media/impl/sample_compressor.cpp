/*
 * Turns one evaluated sample into the bytes a column stores, with the encoder chosen by the
 * compression code. Image formats first have their rank and extents checked and narrowed to 32
 * bits; the other codes see only raw bytes, so a sample's shape and dtype must be kept elsewhere
 * to read it back.
 */
#include "morvenic_core/media/impl/sample_compressor.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"

namespace morvenic_core::impl {

namespace {

struct image_extents {
    std::int32_t height;
    std::int32_t width;
    std::int32_t channels;
};

image_extents image_extents_of(const nd::array& a, std::uint8_t compression)
{
    const auto s = a.shape();
    if (s.size() != 2 && s.size() != 3) {
        throw exception(fmt::format("A sample of {} dimensions cannot be compressed as {}", s.size(),
                                    compression_name(compression)));
    }
    const auto limit = std::numeric_limits<std::int32_t>::max();
    // A (480, 640) sample counts as one channel, a (480, 640, 3) sample as three.
    const std::int64_t channels = s.size() == 3 ? s[2] : 1;
    // Checked before the casts below, which would otherwise change an extent such as 2147483648.
    if (s[0] > limit || s[1] > limit || channels > limit) {
        throw exception(
            fmt::format("A sample of shape {} is too large for {}", s.to_string(), compression_name(compression)));
    }
    return {static_cast<std::int32_t>(s[0]), static_cast<std::int32_t>(s[1]), static_cast<std::int32_t>(channels)};
}

} // namespace

codecs::byte_vector compress_sample(const nd::array& evaluated, std::uint8_t compression)
{
    if (compression > compression::zstd) {
        throw exception("Compression type is not supported: " + compression_name(compression));
    }
    const auto bytes = evaluated.data();
    switch (compression) {
    case compression::png: {
        const auto e = image_extents_of(evaluated, compression);
        return codecs::png_encode({e.channels, e.height, e.width}, bytes.data(), bytes.size());
    }
    case compression::jpeg: {
        const auto e = image_extents_of(evaluated, compression);
        // The test is on element width, so a uint16 sample is refused here although png takes it.
        if (nd::dtype_width(evaluated.dtype()) != 1) {
            throw exception(
                fmt::format("A sample of dtype {} cannot be compressed as jpeg", nd::dtype_name(evaluated.dtype())));
        }
        codecs::byte_vector out;
        // An image with a zero extent, such as (0, 640, 3), skips the encoder and gives no bytes.
        if (e.height > 0 && e.width > 0 && e.channels > 0) {
            codecs::jpeg_encode(bytes.data(), bytes.size(), static_cast<std::uint32_t>(e.width),
                                static_cast<std::uint32_t>(e.height), out);
        }
        return out;
    }
    case compression::lz4: return codecs::lz4_compress(bytes.data(), bytes.size());
    // The zstd code writes a zlib stream, and decompress_sample reads it with zlib_decompress;
    // changing one side alone would make stored samples unreadable.
    case compression::zstd: return codecs::zlib_compress(bytes.data(), bytes.size());
    default: return codecs::byte_vector(bytes.begin(), bytes.end());
    }
}

} // namespace morvenic_core::impl
