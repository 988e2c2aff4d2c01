#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "icm/json_wrapper/const_json.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/filesystem_reader.hpp"

namespace client {

// Reads linked samples, given as absolute URLs, from their own locations:
// each URL goes to the reader of its scheme, bucket or host, with the path
// that reader expects. Per-bucket and per-host readers are made on first use
// and kept for the provider's life.
class link_storage_provider final : public storage::reader {
public:
    // An empty provider serves local paths only.
    link_storage_provider() = default;
    link_storage_provider(std::shared_ptr<storage::reader> s3_template, std::shared_ptr<storage::reader> gcs,
                          std::shared_ptr<storage::reader> azure);

    // The reader that serves `url`; throws `storage_provider_missing_error`
    // for GCS or Azure URLs without that storage.
    storage::reader& provider_for(const std::string& url) const;
    // The path handed to that reader.
    static std::string relative_path(const std::string& url);

    async::promise<std::int64_t> length(const std::string& url) override;
    async::promise<storage::dir_list> list_dirs(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& url, storage::byte_range range,
                                          storage::fetch_options options) override;
    async::promise<void> download_into(const std::string& url, std::span<std::uint8_t> destination,
                                       storage::byte_range range, storage::fetch_options options) const override;
    async::promise<storage::download_result> get_with_etag(const std::string& url, storage::byte_range range,
                                                           storage::fetch_options options) override;
    std::shared_ptr<storage::reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& url) override;
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }

    storage::settings_map options() const override { return {}; }
    std::string url() const override { return {}; }
    async::promise<void> ensure_fresh_credentials() override;

private:
    std::shared_ptr<storage::reader> s3_template_;
    std::shared_ptr<storage::reader> gcs_;
    std::shared_ptr<storage::reader> azure_;
    // Relative paths resolve against the working directory, absolute ones
    // below "/" (both given the path as the link names it); both refuse ".."
    // segments.
    mutable storage::filesystem_reader local_{""};
    mutable storage::filesystem_reader local_absolute_{"/"};
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<storage::reader>> readers_by_host_;
    mutable std::unordered_map<std::string, std::shared_ptr<storage::reader>> readers_by_bucket_;
};

using links_callback = std::function<void(std::shared_ptr<storage::reader>, std::exception_ptr)>;
// Called with an organisation, a credentials key and a callback that
// receives the provider (or an empty provider and the error) exactly once.
using links_factory = std::function<void(const std::string& org, const std::string& creds_key, links_callback)>;

// A factory that asks the platform, with `token`, for a key's credentials.
links_factory generate_links_factory(const std::string& token);
// The factory of datasets opened through the platform with `token`: one per
// token for the process's life, so that opening a dataset with another token
// never changes what the links of datasets already open are read with.
links_factory links_factory_for_token(const std::string& token);
// Replaces the process-wide factory.
void set_links_factory(links_factory factory);
// The process-wide factory; empty before one is installed.
links_factory current_links_factory();

// The provider for a linked-credentials answer ("repo_type", "creds");
// `org_id`, `creds_key` and `token` join the cloud reader's settings.
std::shared_ptr<link_storage_provider> build_link_storage_provider(const icm::const_json& response,
                                                                   const std::string& org_id,
                                                                   const std::string& creds_key,
                                                                   const std::string& token);

} // namespace client
