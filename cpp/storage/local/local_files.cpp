#include "storage/local/local_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/map_file.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/local_file_read.hpp"

namespace storage {

namespace impl {

namespace {

constexpr std::int64_t fallback_chunk = 65536;

// A descriptor closed on every way out.
class descriptor {
public:
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

[[noreturn]] void fail_read(const std::string& key, const char* what, int error)
{
    throw reader_error(key, 500, fmt::format("{}: {}", what, error_text(error)));
}

[[noreturn]] void fail_short_read(const std::string& key)
{
    throw short_file_error(key);
}

descriptor open_for_read(const std::string& full_path, const std::string& key)
{
    descriptor fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        fail_read(key, "open failed", errno);
    }
    return fd;
}

// Reads exactly `n` bytes at `offset`; fails when the file ends first.
void read_exactly(int fd, const std::string& key, std::uint8_t* out, std::int64_t n, std::int64_t offset,
                  std::int64_t chunk)
{
    std::int64_t done = 0;
    while (done < n) {
        const auto want = static_cast<std::size_t>(std::min(chunk, n - done));
        const auto got = ::pread(fd, out + done, want, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_read(key, "read failed", errno);
        }
        if (got == 0) {
            fail_short_read(key);
        }
        done += got;
    }
}

// Fails before anything is read when the file ends before `end` or is not
// a regular file; returns the preferred read size.
std::int64_t check_range_within(int fd, const std::string& key, std::int64_t end)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail_read(key, "fstat failed", errno);
    }
    if (S_ISDIR(st.st_mode)) {
        fail_read(key, "open failed", EISDIR);
    }
    if (S_ISREG(st.st_mode) && st.st_size < end) {
        fail_short_read(key);
    }
    return st.st_blksize >= 1 ? static_cast<std::int64_t>(st.st_blksize) : fallback_chunk;
}

// The preferred read size and the size of a regular file (the largest
// offset for anything else); a directory fails.
std::pair<std::int64_t, std::int64_t> regular_file_size(int fd, const std::string& key)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail_read(key, "fstat failed", errno);
    }
    if (S_ISDIR(st.st_mode)) {
        fail_read(key, "open failed", EISDIR);
    }
    const std::int64_t chunk = st.st_blksize >= 1 ? static_cast<std::int64_t>(st.st_blksize) : fallback_chunk;
    const std::int64_t size =
        S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : std::numeric_limits<std::int64_t>::max();
    return {chunk, size};
}

base::read_buffer owned_bytes(std::int64_t n, std::uint8_t*& out)
{
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(n));
    out = bytes.get();
    return base::read_buffer(out, static_cast<std::size_t>(n), std::move(bytes));
}

std::atomic<std::uint64_t> temporary_counter{0};

} // namespace

std::string etag_of(const struct stat& st)
{
    return fmt::format("{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_ino), mtime_ns(st),
                       static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                       static_cast<std::uint64_t>(st.st_size));
}

std::int64_t mtime_ns(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::chrono::system_clock::time_point last_modified_of(const struct stat& st)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns(st))));
}

std::string error_text(int error)
{
    return std::strerror(error);
}

base::read_buffer read_file_range(const std::string& full_path, const std::string& key, std::int64_t start,
                                  std::int64_t end)
{
    if (start < 0 || end < start) {
        throw reader_error(key, 400, fmt::format("invalid byte range [{}, {})", start, end));
    }
    if (end == start) {
        return {};
    }
    auto fd = open_for_read(full_path, key);
    // A range reaching past the end yields the bytes that exist, as object
    // stores answer; never bytes the file does not hold.
    const auto [chunk, size] = regular_file_size(fd.get(), key);
    const auto last = std::min(end, size);
    const auto n = last > start ? last - start : 0;
    if (n == 0) {
        return {};
    }
    std::uint8_t* out = nullptr;
    auto buffer = owned_bytes(n, out);
    read_exactly(fd.get(), key, out, n, start, chunk);
    return buffer;
}

base::read_buffer read_whole_file(const std::string& full_path, const std::string& key, std::uint8_t memory_policy)
{
    if (memory_policy == 1) {
        return base::map_file(full_path);
    }
    if (memory_policy != 0) {
        throw unknown_memory_policy();
    }
    (void)key; // errors name the file itself
    return base::read_buffer::adopt(storage::read_local_file(full_path.c_str()));
}

void read_file_into(const std::string& full_path, const std::string& key, std::span<std::uint8_t> destination,
                    std::int64_t start, std::int64_t end)
{
    if (start < 0 || end < start) {
        throw reader_error(key, 400, fmt::format("invalid byte range [{}, {})", start, end));
    }
    const auto n = end - start;
    if (static_cast<std::uint64_t>(n) > destination.size()) {
        throw reader_error(key, 400,
                           fmt::format("destination of {} bytes is too small for {} bytes", destination.size(), n));
    }
    if (n == 0) {
        return;
    }
    auto fd = open_for_read(full_path, key);
    check_range_within(fd.get(), key, end);
    read_exactly(fd.get(), key, destination.data(), n, start, n);
    check_range_within(fd.get(), key, end);
}

int open_range_for_read(const std::string& full_path, const std::string& key, std::span<std::uint8_t> destination,
                        std::int64_t start, std::int64_t end)
{
    if (start < 0 || end < start) {
        throw reader_error(key, 400, fmt::format("invalid byte range [{}, {})", start, end));
    }
    const auto n = end - start;
    if (static_cast<std::uint64_t>(n) > destination.size()) {
        throw reader_error(key, 400,
                           fmt::format("destination of {} bytes is too small for {} bytes", destination.size(), n));
    }
    if (n == 0) {
        return -1;
    }
    auto fd = open_for_read(full_path, key);
    check_range_within(fd.get(), key, end);
    return fd.release();
}

std::int64_t read_cached_prefix(int fd, std::uint8_t* out, std::int64_t n, std::int64_t offset) noexcept
{
    std::int64_t done = 0;
    while (done < n) {
        iovec part{out + done, static_cast<std::size_t>(n - done)};
        const auto got = ::preadv2(fd, &part, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += got;
    }
    return done;
}

void read_exactly_at(int fd, const std::string& key, std::uint8_t* out, std::int64_t n, std::int64_t offset)
{
    read_exactly(fd, key, out, n, offset, n);
}

void check_still_within(int fd, const std::string& key, std::int64_t end)
{
    check_range_within(fd, key, end);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> one[] = {bytes};
    return write_all(fd, one);
}

bool write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces, gathered_write write)
{
    constexpr std::size_t most_pieces = IOV_MAX;
    std::vector<struct iovec> left;
    left.reserve(std::min(pieces.size(), most_pieces));
    std::size_t next = 0;
    while (true) {
        // Refills the pieces still to write, the empty ones left out.
        while (left.size() < most_pieces && next < pieces.size()) {
            const auto piece = pieces[next++];
            if (!piece.empty()) {
                left.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
            }
        }
        if (left.empty()) {
            return true;
        }
        const auto wrote = write(fd, left.data(), static_cast<int>(left.size()));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (wrote == 0) {
            // A write of nothing would be made again for ever.
            errno = ENOSPC;
            return false;
        }
        // Drops the pieces written whole and moves into the first one left.
        auto written = static_cast<std::size_t>(wrote);
        std::size_t whole = 0;
        while (whole < left.size() && written >= left[whole].iov_len) {
            written -= left[whole].iov_len;
            ++whole;
        }
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(whole));
        if (written != 0) {
            left.front().iov_base = static_cast<std::uint8_t*>(left.front().iov_base) + written;
            left.front().iov_len -= written;
        }
    }
}

int start_writeback(int fd, std::int64_t offset, std::int64_t count) noexcept
{
    // Only the start is asked for, never a wait: a wait would take the file's
    // writeback error for itself, and the sync that follows must still
    // report a page that failed.
    while (::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

namespace {

// Errors that say the writeback cannot be started ahead of the sync (a file
// system without it, or no memory for the request just now) rather than
// anything about the bytes: the sync writes them all back itself.
bool writeback_not_started(int error) noexcept
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE || error == ENOMEM;
}

} // namespace

// Whole pages of any size the system uses (4 KiB to 64 KiB).
static_assert(writeback_step % 65536 == 0);

bool write_all_starting_writeback(int fd, std::span<const std::span<const std::uint8_t>> pieces, gathered_write write,
                                  writeback_start start)
{
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    if (total <= writeback_step) {
        return write_all(fd, pieces, write);
    }
    // The pieces of one step, the ones across its ends cut there.
    std::vector<std::span<const std::uint8_t>> step;
    std::size_t in_step = 0;
    std::int64_t step_offset = 0;
    bool starting = true;
    const auto write_step = [&] {
        if (!write_all(fd, step, write)) {
            return false;
        }
        if (starting) {
            if (const int error = start(fd, step_offset, static_cast<std::int64_t>(in_step)); error != 0) {
                if (!writeback_not_started(error)) {
                    errno = error;
                    return false;
                }
                starting = false;
            }
        }
        step_offset += static_cast<std::int64_t>(in_step);
        step.clear();
        in_step = 0;
        return true;
    };
    for (auto piece : pieces) {
        while (!piece.empty()) {
            const auto taken = std::min(piece.size(), writeback_step - in_step);
            step.push_back(piece.first(taken));
            piece = piece.subspan(taken);
            in_step += taken;
            if (in_step == writeback_step && !write_step()) {
                return false;
            }
        }
    }
    // The tail is left to the sync, which starts its writeback anyway.
    return step.empty() || write_all(fd, step, write);
}

void create_parent_directories(const std::string& full_path, const std::string& root)
{
    namespace fs = std::filesystem;
    const auto slash = full_path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return;
    }
    std::error_code ec;
    if (fs::is_directory(full_path.substr(0, slash + 1), ec)) {
        return;
    }
    // The missing directories, the deepest first, spelled as `full_path`
    // spells them (so that the parents noted match the writers' roots).
    std::vector<std::string> missing;
    for (auto end = slash; end != std::string::npos && end > 0; end = full_path.rfind('/', end - 1)) {
        auto p = full_path.substr(0, end);
        if (fs::exists(p, ec)) {
            break;
        }
        missing.push_back(std::move(p));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const auto& made = *it;
        if (::mkdir(made.c_str(), 0777) != 0) {
            const int error = errno;
            if (error != EEXIST || !fs::is_directory(made, ec)) {
                throw fs::filesystem_error("create_directories", made, std::error_code(error, std::generic_category()));
            }
            // Made by another writer just now: its name may not be synced
            // yet when this writer's flush comes, so its parent is noted
            // here too.
        }
        const auto parent = directory_of(made);
        if (parent.starts_with(root)) {
            note_unsynced_directory(made);
            continue;
        }
        if (const int error = sync_directory(parent); error != 0) {
            // Gone again while its name is not durable: the next write
            // makes it, and syncs its parent, once more.
            ::rmdir(made.c_str());
            throw write_exception(fmt::format("Failed to sync directory {}: {}", parent, error_text(error)));
        }
    }
}

std::string temporary_name(const std::string& full_path)
{
    const auto thread_hash = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return fmt::format("{}.tmp.{}.{}.{}", full_path, ::getpid(), static_cast<std::uint64_t>(thread_hash),
                       temporary_counter.fetch_add(1));
}

bool is_temporary_name(std::string_view path) noexcept
{
    // ".tmp." then three dot-separated decimal numbers, at the end.
    const auto marker = path.rfind(".tmp.");
    if (marker == std::string_view::npos) {
        return false;
    }
    int numbers = 0;
    bool digits = false;
    for (const char c : path.substr(marker + 5)) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && digits) {
            ++numbers;
            digits = false;
        } else {
            return false;
        }
    }
    return digits && numbers == 2;
}

void replace_file(const std::string& full_path, std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> one[] = {bytes};
    replace_file(full_path, one);
}

void replace_file(const std::string& full_path, std::span<const std::span<const std::uint8_t>> pieces)
{
    const auto temporary = temporary_name(full_path);
    int saved = 0;
    {
        descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            throw write_exception(fmt::format("Failed to write to {}: {}", temporary, error_text(errno)));
        }
        try {
            if (!write_all_starting_writeback(fd.get(), pieces)) {
                saved = errno;
            } else {
                // The bytes are on disk before the name points at them, so a
                // crash leaves the old object or the whole new one.
                saved = sync_file(fd.get(), temporary);
            }
        } catch (...) {
            // A lack of memory while cutting the pieces: no part-written
            // temporary is left beside the object.
            ::unlink(temporary.c_str());
            throw;
        }
    }
    if (saved == 0 && ::rename(temporary.c_str(), full_path.c_str()) != 0) {
        saved = errno;
    }
    if (saved != 0) {
        ::unlink(temporary.c_str());
        throw write_exception(fmt::format("Failed to write to {}: {}", full_path, error_text(saved)));
    }
    note_unsynced_directory(full_path);
}

lock_file::~lock_file()
{
    release();
}

bool lock_file::open(const std::string& path, int open_flags)
{
    fd_ = ::open(path.c_str(), open_flags | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

bool lock_file::lock(int operation)
{
    while (::flock(fd_, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    locked_ = true;
    return true;
}

void lock_file::release() noexcept
{
    if (fd_ >= 0) {
        if (locked_) {
            ::flock(fd_, LOCK_UN);
        }
        ::close(fd_);
    }
    fd_ = -1;
    locked_ = false;
}

} // namespace impl

reader_error short_file_error(const std::string& key)
{
    return reader_error(key, 416, "requested range exceeds the object's size");
}

std::string file_etag(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    return impl::etag_of(st);
}

} // namespace storage
