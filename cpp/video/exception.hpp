#pragma once

#include <cstdint>
#include <string_view>

#include "base/exception.hpp"

namespace video {

// Root of the decoding errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

// The bytes are not a video FFmpeg can open, or its stream cannot be decoded.
BASE_EXCEPTION_TEXT(invalid_video, exception, "Invalid video: {}", std::string_view);

// A requested frame lies outside the video.
BASE_EXCEPTION_TEXT(frame_out_of_range, exception, "Frame index {} is out of range for a video of {} frames",
                    std::int64_t, std::uint64_t);

// Frames can only be read from local files.
BASE_EXCEPTION_TEXT(unsupported_location, exception, "Unsupported video location '{}': only local files can be decoded",
                    std::string_view);

} // namespace video
