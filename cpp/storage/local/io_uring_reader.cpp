/*
 * Serves reads and file status below one root directory through an io_uring, with a plain
 * filesystem reader as the fallback. An operation first asks ring() for an engine, and without one
 * passes the call on; otherwise it turns the key into a path, queues a request and shapes the
 * result in a continuation that may run on any thread. The byte reads check size and range with a
 * blocking stat and open the file on the calling thread, so just the read itself is queued.
 * Listings go straight to the plain reader.
 */
#include "storage/local/io_uring_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/impl/uring_engine.hpp"
#include "storage/local/local_files.hpp"

namespace storage {

namespace {

constexpr auto logger = base::logger_names::storage_local;
constexpr const char* key_not_found_prefix = "Key not found:";

// Closes the descriptor when the last owner lets go.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Folds seconds and nanoseconds into one 64-bit count: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const statx_timestamp& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Joins inode, modification time, change time and size: inode 7, both times at 2 s and 5 ns, and
// 10 bytes give "7:2000000005:2000000005:10". The change time moves even when a program sets the
// modification time back, so such an edit still alters the tag.
std::string etag_of(const struct statx& st)
{
    return fmt::format("{}:{}:{}:{}", static_cast<std::uint64_t>(st.stx_ino), ns_of(st.stx_mtime), ns_of(st.stx_ctime),
                       static_cast<std::uint64_t>(st.stx_size));
}

// `res` is a negated errno value, as io_uring reports failures, so -2 is turned back into 2 before
// its text is looked up.
std::runtime_error request_error(const char* what, std::int64_t res)
{
    return std::runtime_error(what + impl::error_text(static_cast<int>(-res)));
}

std::exception_ptr key_not_found(const std::string& path)
{
    return std::make_exception_ptr(storage_key_not_found(key_not_found_prefix, path));
}

// A read of [offset, offset + length) into `into` through the ring; `keep`
// stays alive until the read has completed.
async::promise<std::int64_t> ring_read(impl::uring_engine& engine, std::shared_ptr<fd_guard> fd, std::uint8_t* into,
                                       std::uint64_t offset, std::uint64_t length, std::shared_ptr<const void> keep)
{
    auto [producer, consumer] = async::make_promise_handle<std::int64_t>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::read_request;
    r->fd = fd->fd;
    r->offset = offset;
    r->length = length;
    r->buffer = into;
    // The callback owns the guard and `keep`, so the file stays open and the buffer's owner stays
    // alive while the request is pending; both are let go when the callback is destroyed.
    r->complete = [producer = producer, fd = std::move(fd), keep = std::move(keep)](std::int64_t res,
                                                                                    const struct statx&) {
        if (res < 0) {
            producer.set_exception(std::make_exception_ptr(request_error("Read failed: ", res)));
        } else {
            producer.set_value(res);
        }
    };
    // Nothing to read: the callback runs in place with a count of 0, the request never reaches the
    // ring, and the promise is already settled on return.
    if (length == 0) {
        r->complete(0, r->status);
        return std::move(consumer);
    }
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

// The request takes over the path, since the name may be read after this function has returned.
async::promise<struct statx> ring_stat(impl::uring_engine& engine, std::string full)
{
    auto [producer, consumer] = async::make_promise_handle<struct statx>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::stat_request;
    r->path = std::move(full);
    r->complete = [producer = producer](std::int64_t res, const struct statx& st) {
        if (res < 0) {
            producer.set_exception(std::make_exception_ptr(request_error("Stat failed: ", res)));
        } else {
            producer.set_value(st);
        }
    };
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

} // namespace

bool io_uring_available()
{
    io_uring probe{};
    if (io_uring_queue_init(1, &probe, 0) < 0) {
        return false;
    }
    io_uring_queue_exit(&probe);
    return true;
}

// root_ is initialised first, by its place in the class, and plain_ is built from the cleaned
// value, so both work on the same root. The process id is recorded for the check in ring().
io_uring_filesystem_reader::io_uring_filesystem_reader(const std::string& root, settings_map options)
    : root_(collapse_double_slashes(root))
    , plain_(std::make_shared<filesystem_reader>(root_, std::move(options)))
    , engine_(std::make_shared<impl::uring_engine>())
    , owner_pid_(::getpid())
{
    if (!engine_->ready()) {
        engine_.reset();
    }
}

io_uring_filesystem_reader::~io_uring_filesystem_reader() = default;

bool io_uring_filesystem_reader::uses_ring() const noexcept
{
    return ring() != nullptr;
}

// Compares process ids on each call, because a fork can happen at any time after construction: a
// reader made in process 100 yields null in child 101, although engine_ is still set there.
impl::uring_engine* io_uring_filesystem_reader::ring() const noexcept
{
    // A child shares the parent's ring; it must not drive it.
    return engine_ && owner_pid_ == ::getpid() ? engine_.get() : nullptr;
}

std::string io_uring_filesystem_reader::full_path(const std::string& path) const
{
    check_key_under_root(root_, path);
    return root_ + path;
}

async::promise<std::int64_t> io_uring_filesystem_reader::length(const std::string& path)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->length(path);
    }
    return ring_stat(*engine, full_path(path))
        .then([](struct statx&& st) { return static_cast<std::int64_t>(st.stx_size); },
              async::continuation_target::any_thread());
}

async::promise<meta_list> io_uring_filesystem_reader::list(const std::string& path)
{
    return plain_->list(path);
}

async::promise<meta_list> io_uring_filesystem_reader::list_filtered(const std::string& path,
                                                                    const std::string& start_key)
{
    return plain_->list_filtered(path, start_key);
}

async::promise<void> io_uring_filesystem_reader::list_iter(const std::string& path, list_callback callback)
{
    return plain_->list_iter(path, std::move(callback));
}

async::promise<dir_list> io_uring_filesystem_reader::list_dirs(const std::string& path)
{
    return plain_->list_dirs(path);
}

async::promise<std::optional<resource_meta>> io_uring_filesystem_reader::meta(const std::string& path)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->meta(path);
    }
    return ring_stat(*engine, full_path(path))
        .then(
            [path](struct statx&& st) -> std::optional<resource_meta> {
                // Goes through nanoseconds and an explicit cast because system_clock may tick more
                // coarsely, and that narrowing is not implicit; finer digits are cut off.
                const auto modified = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(ns_of(st.stx_mtime))));
                return resource_meta{path, static_cast<std::uint64_t>(st.stx_size), modified, etag_of(st)};
            },
            async::continuation_target::any_thread());
}

async::promise<base::read_buffer> io_uring_filesystem_reader::get(const std::string& path, byte_range range,
                                                                  fetch_options options)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->get(path, range, options);
    }
    base::log_debug(logger, "io_uring downloading {}", path);
    const auto full = full_path(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<base::read_buffer>(key_not_found(path));
    }
    std::uint64_t offset = 0;
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    // With an end below 1 the start is not looked at either. For a 10-byte file, [4, 20) gives
    // offset 4 and length 6, and [15, 20) gives offset 10 and length 0, which returns an empty
    // buffer.
    if (range.second >= 1) {
        // Must come before the casts and the subtraction below: a negative start would become a
        // huge unsigned number, and a start past the end could make the length wrap around.
        if (range.first < 0 || range.second < range.first) {
            return async::make_error_promise<base::read_buffer>(std::make_exception_ptr(
                reader_error(path, 400, fmt::format("invalid byte range [{}, {})", range.first, range.second))));
        }
        // A range reaching past the end yields the bytes that exist.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        offset = std::min(static_cast<std::uint64_t>(range.first), size);
        length = std::min(static_cast<std::uint64_t>(range.second), size) - offset;
    }
    if (length == 0) {
        return async::make_fulfilled_promise(base::read_buffer());
    }
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Failed to open file: " + full);
    }
    auto guard = std::make_shared<fd_guard>(fd);
    // Shared by the pending read and the continuation. The string must not be resized while the
    // read is pending, since `into` points at its storage.
    auto bytes = std::make_shared<std::string>(length, '\0');
    auto* into = reinterpret_cast<std::uint8_t*>(bytes->data());
    return ring_read(*engine, std::move(guard), into, offset, length, bytes)
        .then(
            [bytes](std::int64_t count) {
                if (count < 0) {
                    throw std::runtime_error("Read operation failed");
                }
                // A file that shrank after the size check yields the bytes
                // that exist, as a range past the end does; never zeros.
                bytes->resize(static_cast<std::size_t>(count));
                return base::read_buffer::of_string(bytes);
            },
            async::continuation_target::any_thread());
}

// Fills the whole asked range in the caller's memory or fails; unlike `get` it does not shorten
// the range. The destination must stay valid until the promise settles, and the request holds
// options.destination_owner for that purpose.
async::promise<void> io_uring_filesystem_reader::download_into(const std::string& path,
                                                               std::span<std::uint8_t> destination, byte_range range,
                                                               fetch_options options) const
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->download_into(path, destination, range, options);
    }
    base::log_debug(logger, "io_uring download_into {}", path);
    const auto full = full_path(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<void>(key_not_found(path));
    }
    // The same checks, in the same order and with the same errors, as the
    // positioned-read path.
    const auto [start, end] = range;
    // An end of 0 has no special meaning here: [0, 0) asks for nothing and succeeds with the
    // destination untouched, where `get` would return the whole file.
    if (start < 0 || end < start) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(reader_error(path, 400, fmt::format("invalid byte range [{}, {})", start, end))));
    }
    const auto length = static_cast<std::uint64_t>(end - start);
    if (length > destination.size()) {
        return async::make_error_promise<void>(std::make_exception_ptr(reader_error(
            path, 400, fmt::format("destination of {} bytes is too small for {} bytes", destination.size(), length))));
    }
    if (length == 0) {
        return async::make_fulfilled_void();
    }
    // On a 10-byte file [4, 20) fails here, while `get` would return 6 bytes. Other kinds of file,
    // such as devices, may not report a usable st_size, so for them the byte count after the read
    // decides.
    if (S_ISREG(st.st_mode) && st.st_size < end) {
        return async::make_error_promise<void>(std::make_exception_ptr(short_file_error(path)));
    }
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(std::runtime_error("Failed to open file: " + full)));
    }
    return ring_read(*engine, std::make_shared<fd_guard>(fd), destination.data(), static_cast<std::uint64_t>(start),
                     length, options.destination_owner)
        .then(
            [path, length](std::int64_t count) {
                if (count < 0) {
                    throw std::runtime_error("Read operation failed");
                }
                // The file ended early (it shrank after the size check): the
                // destination is not whole.
                if (static_cast<std::uint64_t>(count) < length) {
                    throw short_file_error(path);
                }
            },
            async::continuation_target::any_thread());
}

async::promise<download_result> io_uring_filesystem_reader::get_with_etag(const std::string& path, byte_range range,
                                                                          fetch_options options)
{
    if (ring() == nullptr) {
        return plain_->get_with_etag(path, range, options);
    }
    const auto full = full_path(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<download_result>(key_not_found(path));
    }
    // Taken before `get` opens the file, so a file replaced in between gives newer bytes under the
    // older tag, not older bytes under a newer tag.
    auto etag = file_etag(full);
    return get(path, range, options)
        .then(
            [etag = std::move(etag)](base::read_buffer&& b) {
                return download_result{std::move(b), etag};
            },
            async::continuation_target::any_thread());
}

// The new reader sets up a ring of its own and records the current process, so one made in a
// forked child can use its ring although the parent's reader cannot be driven there.
std::shared_ptr<reader> io_uring_filesystem_reader::subpath(const std::string& path)
{
    check_key_under_root(root_, path);
    return std::make_shared<io_uring_filesystem_reader>(root_ + path, options());
}

// Nothing is signed: the result is the checked local path itself, ready at once.
async::promise<std::string> io_uring_filesystem_reader::sign_url(const std::string& path)
{
    return async::make_fulfilled_promise(full_path(path));
}

std::shared_ptr<writer> io_uring_filesystem_reader::get_writer()
{
    return std::make_shared<filesystem_writer>(root_, options());
}

async::promise<void> io_uring_filesystem_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
