#pragma once

#include <exception>
#include <memory>
#include <string>

#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"
#include "storage/local/memory_store.hpp"

namespace storage {

// Where the reads of bytes of a memory reader run: on the storage work queue,
// or on the calling thread, answered before the call returns (for a store
// that one owner keeps to itself, where a read never waits for anything).
// Every reader and writer made from a provider reads as it does.
enum class memory_reads { queued, at_once };

// Reads a `memory_store` below a root. Lookups and listings answer at once;
// reads of bytes run as `reads` says and hand out views that share the
// stored buffer.
class memory_reader final : public reader {
public:
    // `root` is brought to root form; `options` are kept and handed on to
    // the providers made from this one.
    memory_reader(std::shared_ptr<memory_store> store, std::string root, settings_map options = {},
                  memory_reads reads = memory_reads::queued);

    async::promise<std::int64_t> length(const std::string& path) override;
    // Every entry whose key begins with the key of `path` (a string prefix).
    async::promise<meta_list> list(const std::string& path) override;
    // Runs the whole listing in the calling thread, over a copy of the map.
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    // Writes the object to a new file in the temporary directory.
    async::promise<std::string> sign_url(const std::string& path) override;
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return options_; }
    std::string url() const override { return "mem://" + root_; }
    // Whether every read of bytes is answered on the calling thread before
    // the call returns (`memory_reads::at_once`): it never waits for
    // anything, so a caller may open what reads it and take small results
    // where it stands instead of handing them to a queue.
    [[nodiscard]] bool reads_at_once() const noexcept { return reads_ == memory_reads::at_once; }
    async::promise<void> ensure_fresh_credentials() override;

private:
    std::string key_of(const std::string& path) const;

    std::shared_ptr<memory_store> store_;
    std::string root_;
    settings_map options_;
    memory_reads reads_;
};

// The write a test has chosen to fail, shared by a writer and the writers
// made from it.
struct memory_write_fault;

// Writes a `memory_store` below a root (kept as given). Every operation
// completes before it returns; the conditional writes test and change under
// one exclusive hold of the store's lock.
class memory_writer final : public writer {
public:
    // `reads` is how the readers made from this writer read.
    memory_writer(std::shared_ptr<memory_store> store, std::string root, settings_map options = {},
                  memory_reads reads = memory_reads::queued);

    std::shared_ptr<reader> get_reader() override;
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    async::promise<bool> remove(const std::string& path) override;
    // Erases every key that begins with the key of `path` (a string prefix).
    async::promise<bool> remove_prefix(const std::string& path) override;
    // The meta's path is the full store key.
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;
    // Compares the ETag and erases under one exclusive hold.
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override;

    settings_map options() const override { return options_; }
    std::string url() const override { return "mem://" + root_; }
    // Whether the store is one owner's alone: reads answered at once are
    // given only to a store that one owner keeps to itself, so no other
    // writer reaches it, and every write completes before it returns.
    [[nodiscard]] bool kept_private() const noexcept { return reads_ == memory_reads::at_once; }
    async::promise<void> ensure_fresh_credentials() override;
    // Makes the next `put` or `write_exclusive` of this writer, or of one
    // made from it, whose path holds `part` fail with `error`, storing
    // nothing, once: a test's way to fail a write midway.
    void fail_next_write(std::string part, std::exception_ptr error);

private:
    std::string key_of(const std::string& path) const;
    // The chosen failure when `path` is the write it was chosen for.
    std::exception_ptr take_fault(const std::string& path) const;

    std::shared_ptr<memory_store> store_;
    std::string root_;
    settings_map options_;
    memory_reads reads_;
    std::shared_ptr<memory_write_fault> fault_;
};

// A writer over a new store that is not registered: the scratch location of
// "tmp://", reachable only through this writer and the providers made from it.
std::shared_ptr<memory_writer> make_scratch_memory_writer();

} // namespace storage
