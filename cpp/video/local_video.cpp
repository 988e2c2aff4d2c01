/*
 * Turns a video location into a local path and maps that file into memory, throwing on an empty
 * location before anything is mapped.
 */
#include "video/local_video.hpp"

#include "base/map_file.hpp"
#include "video/exception.hpp"

namespace video {

namespace {

constexpr std::string_view file_scheme = "file://";

} // namespace

std::string local_path_of(std::string_view location)
{
    if (location.starts_with(file_scheme)) {
        return std::string(location.substr(file_scheme.size()));
    }
    if (location.empty() || location.find("://") != std::string_view::npos) {
        throw unsupported_location(location);
    }
    return std::string(location);
}

base::read_buffer map_local_video(std::string_view location)
{
    return base::map_file(local_path_of(location));
}

} // namespace video
