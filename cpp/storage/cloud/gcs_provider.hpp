#pragma once

#include <memory>
#include <string>

#include "storage/cloud/core_provider.hpp"
#include "storage/cloud/gcs_state.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace storage {

// The members a GCS reader and writer pass on to their core.
template <typename Interface>
using gcs_provider = core_provider<Interface, gcs_core, gcs_ensure_fresh, gcs_prepare_fork, gcs_after_fork>;

// Reads objects of a "gs://", "gcs://" or "gcp://" location. Every operation
// returns at once: the credential check runs first, its continuation on the
// main queue, and the blocking request on a storage worker. Version tags are
// the objects' generation numbers in decimal.
class gcs_reader final : public gcs_provider<reader> {
public:
    explicit gcs_reader(std::shared_ptr<gcs_core> core);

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
    // Always the empty string: this provider hands out no signed URLs.
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;
    std::string_view cloud_service() const noexcept override { return "gcs"; }

    std::string url() const override;
};

// Writes objects of a GCS location, each in one upload request.
class gcs_writer final : public gcs_provider<writer> {
public:
    explicit gcs_writer(std::shared_ptr<gcs_core> core);

    std::shared_ptr<reader> get_reader() override;
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    // True also when the object did not exist.
    async::promise<bool> remove(const std::string& path) override;
    // Removes the object `path` and everything below "path/", nothing else;
    // false when a deletion failed (the others are still made).
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;

    std::string url() const override;
};

// Creation, as the storage dispatch calls it: `path` is the location without
// its scheme (the reader folds runs of "/" and ends it in "/"). Synchronous;
// sends nothing; registers for fork handling. A failed connection step is
// thrown and no provider is made.
std::shared_ptr<gcs_reader> make_gcs_reader(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange);
std::shared_ptr<gcs_writer> make_gcs_writer(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange);

// Puts the two makers into the storage dispatch's GCS slots.
void install_gcs_provider();

// The user-metadata key under which conditional writes leave their token.
inline constexpr const char* gcs_write_token_key = "morvenic-write-token";

} // namespace storage
