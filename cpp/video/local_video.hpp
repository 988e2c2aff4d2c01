#pragma once

#include <string>
#include <string_view>

#include "base/read_buffer.hpp"

namespace video {

// The local file a video location names: a plain path, or a "file://" URL.
// Throws unsupported_location for any other scheme.
std::string local_path_of(std::string_view location);

// The bytes of the local video file a location names, mapped read-only:
// decoders read their packets straight from the mapping, and whoever decodes
// asks `base::require_unchanged` before handing out what it decoded. Throws
// unsupported_location, or base::mmap_failed when the file cannot be mapped.
base::read_buffer map_local_video(std::string_view location);

} // namespace video
