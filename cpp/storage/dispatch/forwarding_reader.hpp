#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "storage/dispatch/reader.hpp"

namespace storage {

// A reader that hands every operation to the reader it wraps. The cache
// readers derive from it and override only what they answer themselves.
class forwarding_reader : public reader {
public:
    explicit forwarding_reader(std::shared_ptr<reader> wrapped);

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key) override;
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    // The wrapped reader's own sub-path reader, not wrapped.
    std::shared_ptr<reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return wrapped_->options(); }
    std::string url() const override { return wrapped_->url(); }
    std::string_view cloud_service() const noexcept override { return wrapped_->cloud_service(); }
    // Fulfilled at once: the wrapped reader keeps its own credentials fresh.
    async::promise<void> ensure_fresh_credentials() override;

    const std::shared_ptr<reader>& wrapped() const noexcept { return wrapped_; }

private:
    const std::shared_ptr<reader> wrapped_;
};

} // namespace storage
