#pragma once

#include <memory>
#include <string>

#include "storage/dispatch/reader.hpp"

namespace storage {

// Reads the objects kept as files below one local directory. Disk work runs
// on the storage work queue; a queued task holds copies of its arguments,
// not the reader.
class filesystem_reader final : public reader {
public:
    // `root` is brought to root form. `options` are the settings the reader
    // was opened with (a platform dataset's identity and token among them);
    // they are kept and handed on to the providers made from this one.
    explicit filesystem_reader(const std::string& root, settings_map options = {});

    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    // Reads the metadata of the entries past `start_key` only.
    async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key) override;
    // Pages of at most 1000 entries, then one last page of the rest.
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    // Bytes and ETag of one version: read under a shared lock on the object's
    // lock file.
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return options_; }
    std::string url() const override { return root_; }
    async::promise<void> ensure_fresh_credentials() override;

    const std::string& root() const noexcept { return root_; }

private:
    const std::string root_;
    const settings_map options_;
};

namespace impl {
// The walked and sorted listing of the directory `root` + `key_form`; with
// a `start_key`, only the entries whose path is strictly greater.
meta_list list_local_tree(const std::string& root, const std::string& key_form, const std::string& start_key = {});
} // namespace impl

} // namespace storage
