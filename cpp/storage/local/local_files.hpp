#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/read_buffer.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

// The ETag of a local file: inode, modification time in nanoseconds,
// status-change time in nanoseconds and size, in decimal, joined by ':';
// empty when the file cannot be examined.
std::string file_etag(const std::string& path);
inline std::string local_file_etag(const std::string& path)
{
    return file_etag(path);
}

// What a read of a local file that ends before the bytes asked for raises:
// the key, 416 and "requested range exceeds the object's size".
reader_error short_file_error(const std::string& key);

namespace impl {

std::string etag_of(const struct stat& st);
std::int64_t mtime_ns(const struct stat& st);
std::chrono::system_clock::time_point last_modified_of(const struct stat& st);

// The system's text for an error number.
std::string error_text(int error);

// Reads [start, end) of the file; fails unless every byte is there.
base::read_buffer read_file_range(const std::string& full_path, const std::string& key, std::int64_t start,
                                  std::int64_t end);
// Reads the whole file: memory policy 0 copies, 1 maps (`base::map_file`: a
// cut under the mapping reads as zeros, and the caller asks
// `base::require_unchanged` after reading it; a cache layer that keeps the
// bytes takes them through `base::copy_if_mapped`).
base::read_buffer read_whole_file(const std::string& full_path, const std::string& key, std::uint8_t memory_policy);
// Reads [start, end) of the file into `destination`.
void read_file_into(const std::string& full_path, const std::string& key, std::span<std::uint8_t> destination,
                    std::int64_t start, std::int64_t end);

// Opens the file for a read of [start, end) into `destination`, with the
// checks and errors of `read_file_into` made before anything is read; -1
// when the range is empty (nothing to open). The caller closes it.
int open_range_for_read(const std::string& full_path, const std::string& key, std::span<std::uint8_t> destination,
                        std::int64_t start, std::int64_t end);
// Copies what the page cache holds of the `n` bytes at `offset` without
// waiting for the disk: the number of bytes filled from `out` on.
std::int64_t read_cached_prefix(int fd, std::uint8_t* out, std::int64_t n, std::int64_t offset) noexcept;
// Fills the `n` bytes at `out` from `offset` on; fails as `read_file_into`
// fails when the file ends first or a read fails.
void read_exactly_at(int fd, const std::string& key, std::uint8_t* out, std::int64_t n, std::int64_t offset);
// Fails as `read_file_into` fails when the file now ends before `end`. A
// read that a shortening of the file overlapped may have copied bytes the
// shortening cleared (the kernel lowers the size first, then clears the
// cached bytes past it that it cannot drop: the rest of a page, or of a
// large folio it cannot split), so a read counts only if the file still
// reaches its end once the bytes are copied.
void check_still_within(int fd, const std::string& key, std::int64_t end);

// Writes every byte to `fd`; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The system's gathered write, or a stand-in with its contract.
using gathered_write = ssize_t (*)(int fd, const struct iovec* pieces, int count);

// Writes the bytes of `pieces` one after another to `fd` through `write`,
// at most IOV_MAX pieces a call; a call that writes fewer bytes than asked
// is followed by one for the rest, and one interrupted is made again. False
// with errno set when a call fails, or when one writes nothing (ENOSPC
// then).
bool write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces, gathered_write write = ::writev);

// Asks the kernel to start writing the `count` bytes of `fd` from `offset`
// on back to the disk, without waiting for it: 0, or the errno.
using writeback_start = int (*)(int fd, std::int64_t offset, std::int64_t count);
// The system's `sync_file_range` that only starts the writeback.
int start_writeback(int fd, std::int64_t offset, std::int64_t count) noexcept;

// The bytes an object's write takes before it starts their writeback: a
// whole number of pages, so that no page whose writeback was started is
// written again by the next step (which would wait for that writeback).
constexpr std::size_t writeback_step = std::size_t{1} << 20;

// `write_all` for an object that is synced next, `fd` at the start of an
// empty file: after each whole `writeback_step` of bytes it starts their
// writeback through `start`, so that the disk takes them while the rest is
// still being copied, and the sync waits only for the tail. An object of one
// step or less is written as `write_all` writes it. When the writeback cannot be started (EINVAL,
// ENOSYS, EOPNOTSUPP, ESPIPE: a file system without it; ENOMEM) the rest is
// written without it, and the sync writes the whole back; any other error of
// `start` (EIO: the writeback could not be submitted, the file system shut
// down, say) fails the write with that errno. A page that fails later is
// reported by the sync.
bool write_all_starting_writeback(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                                  gathered_write write = ::writev, writeback_start start = start_writeback);

// Creates every missing directory of `full_path` (the part up to its last
// '/'), each one's name made durable in its parent once, when it is made: a
// parent below `root` (a writer's root, the root included) is noted for the
// writer's next flush, which the commit that needs the name makes before it
// reports success; a parent above it (the root itself is being made) is
// synced at once. Throws the file-system error, or `write_exception` when
// such a sync fails.
void create_parent_directories(const std::string& full_path, const std::string& root);

// A fresh name beside `full_path` for a file that is then renamed over it.
std::string temporary_name(const std::string& full_path);
// Whether `path` has the form `temporary_name` gives: a write in progress
// that a listing may show and that vanishes when it is renamed.
bool is_temporary_name(std::string_view path) noexcept;

// Writes `bytes` to a temporary file, syncs it and renames it over
// `full_path`, so the object is never seen partly written, nor lost after a
// crash once its directory is synced (the directory is noted for the next
// flush). Throws `write_exception`.
void replace_file(const std::string& full_path, std::span<const std::uint8_t> bytes);
// The same with the bytes of `pieces` one after another, written where they
// lie.
void replace_file(const std::string& full_path, std::span<const std::span<const std::uint8_t>> pieces);

// An advisory flock on the lock file beside an object; unlocked and closed
// on every way out.
class lock_file {
public:
    lock_file() = default;
    lock_file(const lock_file&) = delete;
    lock_file& operator=(const lock_file&) = delete;
    ~lock_file();

    // Opens (creating it with mode 0644) with `open_flags`; false with errno
    // set when it cannot be opened.
    bool open(const std::string& path, int open_flags);
    // flock with `operation`; false with errno set on failure.
    bool lock(int operation);
    void release() noexcept;

private:
    int fd_ = -1;
    bool locked_ = false;
};

} // namespace impl

} // namespace storage
