#pragma once

#include <memory>
#include <string>

#include "storage/cloud/s3_connection.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

// Reads the objects of an S3 bucket below a key prefix. Every operation
// first takes the credential step, then runs its requests on the storage
// work queue (at most seven attempts each) and converts the answers on the
// main queue; no call blocks on the network.
class s3_reader final : public reader {
public:
    // Use `make_s3_reader`, which also registers the fork hooks.
    explicit s3_reader(std::shared_ptr<s3_provider_state> state);

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    // Entries whose key comes after the key of `start_key`.
    async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key) override;
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    // Writes straight into `destination`; a body that does not fill it
    // exactly fails the read.
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    async::promise<bool> exists(const std::string& path) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    // A GET URL valid for an hour.
    async::promise<std::string> sign_url(const std::string& path) override;
    // Asks the refresher for write settings and waits for them.
    std::shared_ptr<writer> get_writer() override;
    std::string_view cloud_service() const noexcept override { return "s3"; }

    settings_map options() const override { return state_->settings(); }
    std::string url() const override { return "s3://" + state_->root; }
    async::promise<void> ensure_fresh_credentials() override;

    std::any prepare() override;
    void parent(std::any state) override;
    void child(std::any state) override;

private:
    async::promise<meta_list> run_listing(const std::string& path, const std::string& start_key);

    std::shared_ptr<s3_provider_state> state_;
    s3_location where_;
};

std::shared_ptr<s3_reader> make_s3_reader(const std::string& root, const credentials_map& settings,
                                          credentials_refresher refresher);
// A reader over an existing state (sub-paths, a writer's reader).
std::shared_ptr<s3_reader> make_s3_reader(std::shared_ptr<s3_provider_state> state);

} // namespace storage
