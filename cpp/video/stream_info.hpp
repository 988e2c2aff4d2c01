#pragma once

#include <cstdint>

namespace video {

// The first video stream of a container, as decoding will deliver it:
// `num_frames` counts the frames that can be asked for, frames come out as
// `height` × `width` × 3 bytes of RGB.
struct stream_info {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t num_frames = 0;
    std::uint64_t num_channels = 3;
    double fps = 0.0;
    // In units of the time base.
    std::uint64_t duration = 0;
    std::int64_t time_base_num = 0;
    std::int64_t time_base_den = 0;

    [[nodiscard]] std::uint64_t frame_bytes() const noexcept { return width * height * num_channels; }
};

} // namespace video
