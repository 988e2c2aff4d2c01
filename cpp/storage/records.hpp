#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/read_buffer.hpp"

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

inline bool operator<(const resource_meta& a, const resource_meta& b) noexcept { return a.path < b.path; }

// The bytes of a read with the ETag of the version they belong to.
struct download_result {
    base::read_buffer buffer;
    std::string etag;
};

// How a read is queued and how a whole-object read holds its bytes.
struct fetch_options {
    static constexpr std::int32_t no_preference = std::numeric_limits<std::int32_t>::max();
    // 0: bytes copied into owned memory; 1: local files are mapped.
    static constexpr std::uint8_t copy_policy = 0;
    static constexpr std::uint8_t map_policy = 1;

    std::int32_t priority = no_preference;
    std::uint8_t memory_policy = copy_policy;
    // For `download_into`: kept alive for as long as bytes may still be
    // written to the destination. A caller that cancels the read, or stops
    // waiting because another read failed, may otherwise free the memory
    // while a worker or the kernel is still filling it.
    std::shared_ptr<const void> destination_owner{};
};

// (start, end): with end > 0 the bytes [start, end); (0, 0) the whole object.
using byte_range = std::pair<std::int64_t, std::int64_t>;

inline constexpr byte_range whole_object{0, 0};

} // namespace storage
