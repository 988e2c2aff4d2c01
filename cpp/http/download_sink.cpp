/*
 * Appends each chunk at offset `stored_`, cut to the room left.
 */
#include "http/download_sink.hpp"

#include <algorithm>
#include <cstring>

namespace http {

bool download_sink::take(std::string_view chunk) noexcept
{
    const std::uint64_t room = destination_.size() - stored_;
    // With 10 bytes of room, a chunk of 12 stores 10 and returns false.
    const std::uint64_t n = std::min<std::uint64_t>(room, chunk.size());
    if (n > 0) {
        std::memcpy(destination_.data() + stored_, chunk.data(), n);
    }
    stored_ += n;
    if (n < chunk.size()) {
        overflowed_ = true;
        return false;
    }
    return true;
}

} // namespace http
