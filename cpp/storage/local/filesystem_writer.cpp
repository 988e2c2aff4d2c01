#include "storage/local/filesystem_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/remove_tree.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

template <typename F>
auto on_general_queue(F&& work)
{
    return async::run_on_bg_queue(general_work_queue(), std::forward<F>(work), fetch_options::no_preference);
}

// A conditional write or removal of one object is how a lock is renewed and
// released. It runs on the storage pool, wide and made for blocking file
// work, not on the general queue: that one may be kept busy for seconds by
// the very build the lock guards, and a renewal waiting there would let the
// lease lapse under its holder.
template <typename F>
auto on_storage_queue(F&& work)
{
    return async::run_on_bg_queue(storage_work_queue(), std::forward<F>(work), fetch_options::no_preference);
}

// Pushes the modification time past `old_ns` so that the new ETag differs
// from the matched one even on coarse-timestamp file systems. Failures are
// not reported: the inode changed by the rename already.
void advance_mtime(const std::string& full, std::int64_t old_ns)
{
    if (old_ns < 0) {
        return;
    }
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && impl::mtime_ns(st) > old_ns) {
        return;
    }
    for (const std::int64_t step : {std::int64_t{1}, std::int64_t{1000000}, std::int64_t{1000000000}}) {
        const auto target = old_ns + step;
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(target / 1000000000);
        times[1].tv_nsec = static_cast<long>(target % 1000000000);
        if (::utimensat(AT_FDCWD, full.c_str(), times, 0) != 0) {
            return;
        }
        if (::stat(full.c_str(), &st) == 0 && impl::mtime_ns(st) > old_ns) {
            return;
        }
    }
}

resource_meta written_meta(const std::string& key, const std::string& full, std::size_t size)
{
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        throw write_exception(fmt::format("Failed to stat {}: {}", key, impl::error_text(errno)));
    }
    return resource_meta{key, size, impl::last_modified_of(st), impl::etag_of(st)};
}

bool exists_or_throw(const std::string& full)
{
    std::error_code ec;
    const auto status = fs::status(full, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("status", full, ec);
    }
    return fs::exists(status);
}

} // namespace

filesystem_writer::filesystem_writer(const std::string& root, settings_map options)
    : root_(collapse_double_slashes(root))
    , options_(std::move(options))
{
}

std::string filesystem_writer::full_path(const std::string& path) const
{
    check_key_under_root(root_, path);
    return root_ + normalize_key(path);
}

std::shared_ptr<reader> filesystem_writer::get_reader()
{
    return std::make_shared<filesystem_reader>(root_, options_);
}

async::promise<resource_meta> filesystem_writer::put(const std::string& path, base::read_buffer data)
{
    std::vector<base::read_buffer> pieces;
    pieces.push_back(std::move(data));
    return put_pieces(path, std::move(pieces));
}

async::promise<resource_meta> filesystem_writer::put_pieces(const std::string& path,
                                                            std::vector<base::read_buffer> pieces)
{
    return on_general_queue([root = root_, full = full_path(path), key = path, pieces = std::move(pieces)] {
        impl::create_parent_directories(full, root);
        std::vector<std::span<const std::uint8_t>> spans;
        spans.reserve(pieces.size());
        std::size_t size = 0;
        for (const auto& piece : pieces) {
            spans.push_back(piece.span());
            size += piece.size();
        }
        // The bytes go to a temporary file that is renamed over the object,
        // rather than into the object itself: a reader never sees a half
        // written object, and a write that fails leaves the old one whole.
        impl::replace_file(full, spans);
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return resource_meta{key, size, now, {}};
    });
}

std::shared_ptr<writer> filesystem_writer::subpath(const std::string& path)
{
    check_key_under_root(root_, path);
    return std::make_shared<filesystem_writer>(root_ + path, options_);
}

async::promise<bool> filesystem_writer::remove(const std::string& path)
{
    return on_general_queue([full = full_path(path)] {
        std::error_code ec;
        const bool removed = fs::remove(full, ec);
        return removed && !ec;
    });
}

async::promise<bool> filesystem_writer::remove_prefix(const std::string& path)
{
    const bool whole_root = normalize_key(path).empty();
    if (whole_root) {
        check_location_safe({root_, {}}, location_use::write);
    }
    return on_general_queue([full = full_path(path), whole_root] {
        return impl::remove_tree(full, whole_root ? impl::top_link::follow : impl::top_link::remove_as_link);
    });
}

async::promise<resource_meta> filesystem_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    return on_general_queue([root = root_, full = full_path(path), key = path, data = std::move(data)] {
        impl::create_parent_directories(full, root);
        const auto directory = impl::directory_of(full);
        // The bytes are written and synced under a temporary name, then the
        // object's name is linked to them, which fails when the name exists.
        // Created in place, the object would be seen by readers empty or half
        // written: a commit file read then would be taken for a commit without
        // operations.
        const auto temporary = impl::temporary_name(full);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw write_exception(fmt::format("Failed to create file {}: {}", key, impl::error_text(errno)));
        }
        const bool written = impl::write_all(fd, data.span());
        int saved = written ? 0 : errno;
        // A created object (a commit file) may name files written before it
        // in other directories: their names are durable before it exists.
        // Their directories are synced together with the object's bytes,
        // which are not yet reachable by its name.
        int names = 0;
        try {
            names = impl::sync_noted_directories_alongside(root, directory, [&]() noexcept {
                if (saved == 0) {
                    saved = impl::sync_file(fd, temporary);
                }
            });
        } catch (...) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        ::close(fd);
        if (names != 0) {
            ::unlink(temporary.c_str());
            throw write_exception(fmt::format("Failed to write to {}: {}", key, impl::error_text(names)));
        }
        const bool linked = saved == 0 && ::link(temporary.c_str(), full.c_str()) == 0;
        if (saved == 0 && !linked) {
            saved = errno;
        }
        ::unlink(temporary.c_str());
        if (saved == EEXIST) {
            throw storage_key_already_exists("File already exists:", key);
        }
        if (saved == 0) {
            // One sync of the directory covers this name and the renames
            // noted in it before (a commit's counter).
            saved = impl::sync_noted_directory(directory);
        }
        if (saved != 0) {
            if (linked) {
                ::unlink(full.c_str());
            }
            throw write_exception(fmt::format("Failed to write to {}: {}", key, impl::error_text(saved)));
        }
        return written_meta(key, full, data.size());
    });
}

async::promise<resource_meta> filesystem_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                                const std::string& etag)
{
    return on_storage_queue([root = root_, full = full_path(path), key = path, data = std::move(data), etag] {
        impl::create_parent_directories(full, root);
        const auto lock_path = full + ".lock";
        impl::lock_file lock;
        if (!lock.open(lock_path, O_WRONLY)) {
            throw write_exception(fmt::format("Failed to open lock file {}: {}", lock_path, impl::error_text(errno)));
        }
        if (!lock.lock(LOCK_EX)) {
            throw write_exception(fmt::format("Failed to lock file {}: {}", lock_path, impl::error_text(errno)));
        }
        if (!exists_or_throw(full)) {
            throw storage_precondition_failed("File does not exist:", key);
        }
        struct stat st {};
        const bool known = ::stat(full.c_str(), &st) == 0;
        if (!known || impl::etag_of(st) != etag) {
            throw storage_precondition_failed("ETag mismatch:", key);
        }
        impl::replace_file(full, data.span());
        advance_mtime(full, impl::mtime_ns(st));
        return written_meta(key, full, data.size());
    });
}

async::promise<bool> filesystem_writer::remove_if_match(const std::string& path, const std::string& etag)
{
    return on_storage_queue([full = full_path(path), etag] {
        if (!exists_or_throw(full)) {
            return true;
        }
        const auto lock_path = full + ".lock";
        impl::lock_file lock;
        if (!lock.open(lock_path, O_WRONLY)) {
            throw write_exception(fmt::format("remove_if_match: open lock {}: {}", lock_path, impl::error_text(errno)));
        }
        if (!lock.lock(LOCK_EX)) {
            throw write_exception(fmt::format("remove_if_match: flock {}: {}", lock_path, impl::error_text(errno)));
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            return true;
        }
        if (impl::etag_of(st) != etag) {
            return false;
        }
        // A failed unlink fails the call instead of answering true: the
        // caller would otherwise go on as if the object were gone while it
        // still matches.
        if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
            throw write_exception(fmt::format("remove_if_match: remove {}: {}", full, impl::error_text(errno)));
        }
        return true;
    });
}

async::promise<void> filesystem_writer::sync_written_names()
{
    // Only what is noted by now: a counter renamed meanwhile is synced with
    // the commit file beside it, by one sync of their directory.
    return on_general_queue([root = root_, noted_by = impl::last_directory_note()] {
        if (const int error = impl::sync_noted_directories(root, {}, noted_by); error != 0) {
            throw write_exception(
                fmt::format("Failed to sync the directories below {}: {}", root, impl::error_text(error)));
        }
    });
}

async::promise<void> filesystem_writer::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
