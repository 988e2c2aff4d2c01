#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/read_buffer.hpp"
#include "storage/fetch/fetch_options.hpp"

namespace storage {

// The metadata of one stored object.
struct resource_meta {
    std::string path;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point last_modified{};
    // Opaque version tag, compared byte for byte.
    std::string etag;

    // Equality needs every field; ordering looks at the path alone.
    friend bool operator==(const resource_meta&, const resource_meta&) = default;
};

inline bool operator<(const resource_meta& a, const resource_meta& b) noexcept
{
    return a.path < b.path;
}

// The bytes of a read with the ETag of the version they belong to.
struct download_result {
    base::read_buffer buffer;
    std::string etag;
};

// (start, end): with end > 0 the bytes [start, end); (0, 0) the whole object.
using byte_range = std::pair<std::int64_t, std::int64_t>;

inline constexpr byte_range whole_object{0, 0};

} // namespace storage
