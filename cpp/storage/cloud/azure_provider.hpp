#pragma once

#include <memory>
#include <string>

#include "storage/cloud/azure_state.hpp"
#include "storage/cloud/core_provider.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace storage {

// The members an Azure reader and writer pass on to their core.
template <typename Interface>
using azure_provider = core_provider<Interface, azure_core, azure_ensure_fresh, azure_prepare_fork, azure_after_fork>;

// Reads blobs of an "azure://" or "az://" location. Every operation returns
// at once: the credential check runs first, its continuation on the main
// queue, and the blocking request on a storage worker.
class azure_reader final : public azure_provider<reader> {
public:
    explicit azure_reader(std::shared_ptr<azure_core> core);

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    // A read-only signature for the one blob, valid for an hour; refused
    // without an account key, so the provider's own SAS is never handed out.
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;
    std::string_view cloud_service() const noexcept override { return "azure"; }

    std::string url() const override;
};

// Writes blobs of an "azure://" or "az://" location, as block blobs.
class azure_writer final : public azure_provider<writer> {
public:
    explicit azure_writer(std::shared_ptr<azure_core> core);

    std::shared_ptr<reader> get_reader() override;
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    async::promise<bool> remove(const std::string& path) override;
    // Removes the blob `path` and everything below "path/", nothing else.
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;

    std::string url() const override;
};

// Creation, as the storage dispatch calls it: `path` is the location without
// its scheme. Synchronous, sends nothing, registers for fork handling.
std::shared_ptr<azure_reader> make_azure_reader(const std::string& path, const credentials_map& credentials,
                                                credentials_refresher exchange);
std::shared_ptr<azure_writer> make_azure_writer(const std::string& path, const credentials_map& credentials,
                                                credentials_refresher exchange);

// Puts the two makers into the storage dispatch's Azure slots.
void install_azure_provider();

} // namespace storage
