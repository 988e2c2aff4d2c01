#pragma once

#include <memory>
#include <string>

#include "storage/reader.hpp"

namespace storage {

// Wraps a (remote) reader and serves `get` and `download_into` from the
// process-wide filesystem cache: a hit reads the asked range of the local
// copy, a miss fetches the whole object through the wrapped reader and
// stores it before answering. Every other operation goes to the wrapped
// reader. The cache key is the wrapped reader's url followed by the path.
class filesystem_cached_reader final : public reader {
public:
    explicit filesystem_cached_reader(std::shared_ptr<reader> inner);

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key) override;
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination,
                                       byte_range range, fetch_options options) const override;
    // Not cached: the ETag must belong to the bytes.
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    // The wrapped reader's own sub-path reader, not wrapped.
    std::shared_ptr<reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override;

    const std::shared_ptr<reader>& inner() const noexcept { return inner_; }

private:
    const std::shared_ptr<reader> inner_;
};

} // namespace storage
