#pragma once

#include <memory>
#include <string>

#include "storage/dispatch/forwarding_reader.hpp"

namespace vek {

// Whether a dataset read through a reader of that URL lies in remote
// storage: any scheme but "file" and "mem" (a local path has none).
bool is_remote_location(const std::string& url);

// Whether a link names a local file or an in-process store: a path without
// a scheme, or a "file" or "mem" URL.
bool is_local_link(const std::string& link);

// The reader of a remote dataset's links: a link to a local file fails with
// `vek::invalid_operation`, so that what a remote dataset stores never reads
// the files of the machine that opens it; other links pass through.
class remote_links_reader final : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;

    async::promise<std::int64_t> length(const std::string& link) override;
    async::promise<storage::meta_list> list(const std::string& link) override;
    async::promise<storage::meta_list> list_filtered(const std::string& link, const std::string& start_key) override;
    async::promise<void> list_iter(const std::string& link, storage::list_callback callback) override;
    async::promise<storage::dir_list> list_dirs(const std::string& link) override;
    async::promise<std::optional<storage::resource_meta>> meta(const std::string& link) override;
    async::promise<base::read_buffer> get(const std::string& link, storage::byte_range range,
                                          storage::fetch_options options) override;
    async::promise<void> download_into(const std::string& link, std::span<std::uint8_t> destination,
                                       storage::byte_range range, storage::fetch_options options) const override;
    async::promise<storage::download_result> get_with_etag(const std::string& link, storage::byte_range range,
                                                           storage::fetch_options options) override;
    std::shared_ptr<storage::reader> subpath(const std::string& link) override;
    async::promise<std::string> sign_url(const std::string& link) override;
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }
};

} // namespace vek
