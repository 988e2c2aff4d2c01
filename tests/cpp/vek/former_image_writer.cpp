/*
 * Packs equally shaped samples into one PNG and wraps it in the common chunk layout, so the header
 * tables still describe the samples one by one while the payload is a single image.
 */
#include <stdexcept>

#include "codecs/png_codec.hpp"
#include "vek/former_writer.hpp"

namespace former_writer {

bytes png_chunk(const std::vector<sample>& samples)
{
    if (samples.empty() || samples[0].shape.size() != 3) {
        throw std::invalid_argument("a png chunk holds images of (height, width, channels)");
    }
    const auto& shape = samples[0].shape;
    for (const auto& s : samples) {
        if (s.shape != shape) {
            throw std::invalid_argument("a png chunk holds images of one shape");
        }
    }
    const bytes pixels = concatenated(samples);
    // The extents go in as channels, stacked height, width: three samples of (4, 5, 3) give {3,
    // 12, 5}.
    const auto image =
        codecs::png_encode({static_cast<std::int32_t>(shape[2]), static_cast<std::int32_t>(shape[0] * samples.size()),
                            static_cast<std::int32_t>(shape[1])},
                           pixels.data(), pixels.size());
    return chunk_file("2.8.1", tables_for(samples), bytes(image.begin(), image.end()));
}

} // namespace former_writer
