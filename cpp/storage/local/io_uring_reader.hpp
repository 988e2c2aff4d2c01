#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "storage/dispatch/reader.hpp"
#include "storage/local/filesystem_reader.hpp"

namespace storage {

namespace impl {
class uring_engine;
} // namespace impl

// Whether the kernel lets this process set up an io_uring (a one-entry probe
// ring, torn down at once).
bool io_uring_available();

// Reads the files below a local directory through one io_uring per reader:
// reads and status requests are queued, submitted in batches by a pump task
// on the storage work queue, and completed from the ring. Listings are the
// plain filesystem reader's. When the ring cannot be set up, or in a child
// process after a fork, every operation is served by the plain reader.
class io_uring_filesystem_reader final : public reader {
public:
    // `root` is brought to root form; `options` as for `filesystem_reader`.
    explicit io_uring_filesystem_reader(const std::string& root, settings_map options = {});
    ~io_uring_filesystem_reader() override;

    // The size from a status request; fails with "Stat failed: ..." when the
    // file does not exist.
    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key) override;
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    // An end below 1 reads the whole file. Bytes past the end of the file
    // stay zero.
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return plain_->options(); }
    std::string url() const override { return root_; }
    async::promise<void> ensure_fresh_credentials() override;

    // Whether operations go through the ring (false after a failed set-up).
    bool uses_ring() const noexcept;

private:
    std::string full_path(const std::string& path) const;
    // The ring, unless it failed or this is a child of the process that made it.
    impl::uring_engine* ring() const noexcept;

    const std::string root_;
    std::shared_ptr<filesystem_reader> plain_;
    std::shared_ptr<impl::uring_engine> engine_;
    pid_t owner_pid_;
};

} // namespace storage
