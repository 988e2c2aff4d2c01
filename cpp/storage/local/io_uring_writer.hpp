#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "storage/dispatch/writer.hpp"
#include "storage/local/filesystem_writer.hpp"

namespace storage {

namespace impl {
class uring_engine;
class key_sequencer;
} // namespace impl

// Settings of the io_uring local providers' rings.
struct io_uring_settings {
    std::uint32_t queue_depth = 256;
    std::uint32_t batch_size = 32;
    // A completion pass handles at most twice this many completions.
    std::uint32_t completion_batch = 64;
    bool sq_poll = false;
    bool io_poll = false;
};

// Writes the files below a local directory with the same guarantees as the
// plain filesystem writer: keys never leave the root, and `put` writes a
// temporary file through the writer's io_uring and renames it into place
// only once every byte is written, so an object is never seen partly
// written. `remove` unlinks through the ring. The conditional writes run the
// plain writer's code (ETag checks under the object's ".lock" file). The
// operations on one key take effect in call order. When the ring cannot be
// set up, or in a child process after a fork, everything goes through the
// plain writer.
class io_uring_filesystem_writer final : public writer {
public:
    // `root` is brought to root form; `options` as for `filesystem_reader`.
    explicit io_uring_filesystem_writer(const std::string& root, settings_map options = {});
    ~io_uring_filesystem_writer() override;

    // A plain filesystem reader over the same root.
    std::shared_ptr<reader> get_reader() override;
    // The returned ETag is empty: ask `meta` or `get_with_etag` for it.
    // Refused keys, directory creation and the temporary file's creation
    // throw at the call.
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    // False when no file was there; fails with "Remove failed: ..." for
    // other errors (a directory, say).
    async::promise<bool> remove(const std::string& path) override;
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override;

    settings_map options() const override { return plain_->options(); }
    std::string url() const override { return root_; }
    async::promise<void> ensure_fresh_credentials() override;
    async::promise<void> sync_written_names() override;

    // Whether `put` and `remove` go through the ring.
    bool uses_ring() const noexcept;
    const io_uring_settings& settings() const noexcept { return settings_; }

private:
    std::string full_path(const std::string& path) const;
    impl::uring_engine* ring() const noexcept;

    const std::string root_;
    const io_uring_settings settings_;
    std::shared_ptr<filesystem_writer> plain_;
    std::shared_ptr<impl::uring_engine> engine_;
    std::shared_ptr<impl::key_sequencer> sequencer_;
    pid_t owner_pid_;
};

} // namespace storage
