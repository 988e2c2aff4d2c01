#pragma once

#include <memory>
#include <string>

#include "base/read_buffer.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

// A reader over one block of bytes already in memory: every read answers
// with that block (or a slice of it) whatever path it is given. Results are
// delivered on the main queue; slices share the block's owner.
class buffer_reader final : public reader {
public:
    buffer_reader(std::string name, base::read_buffer buffer);

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    // An end of 0 or less, or past the block, reads to the block's end; the
    // start is used in every case.
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    // Refused: throws `storage::exception`.
    std::shared_ptr<reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return {}; }
    std::string url() const override { return "buffer://" + name_; }
    async::promise<void> ensure_fresh_credentials() override;

private:
    const std::string name_;
    const base::read_buffer buffer_;
};

} // namespace storage
