#pragma once

#include <memory>
#include <string>

#include "storage/dispatch/forwarding_reader.hpp"

namespace storage {

// Wraps a (remote) reader and serves `get` and `download_into` from the
// process-wide filesystem cache: a hit reads the asked range of the local
// copy, a miss fetches the whole object through the wrapped reader and
// stores it before answering. Every other operation goes to the wrapped
// reader. The cache key is the wrapped reader's url followed by the path.
class filesystem_cached_reader final : public forwarding_reader {
public:
    explicit filesystem_cached_reader(std::shared_ptr<reader> inner);

    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    // `get_with_etag` is not cached: the ETag must belong to the bytes.
};

} // namespace storage
