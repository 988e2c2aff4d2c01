/*
 * Reads an asked number of bytes from local files in full or reports failure. read_local_file
 * sizes its buffer from fstat and loops until every byte is in, throwing a reader_error otherwise;
 * its system calls come through a replaceable table, and the public overload passes the real ones.
 * pread_exact does the same for a span of an open descriptor, with false as its failure.
 */
#include "storage/local/local_file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "codecs/payload/fault_ahead.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace impl {

namespace {

constexpr std::size_t fallback_chunk = 65536;

// ::open is variadic; this gives the call table a function with a fixed two-argument signature.
int open_read_only(const char* path, int flags)
{
    return ::open(path, flags);
}

// Closes the descriptor exactly once, whichever way the read ends.
class closing {
public:
    closing(int fd, const local_file_calls& calls) noexcept : fd_(fd), calls_(calls) {}
    closing(const closing&) = delete;
    closing& operator=(const closing&) = delete;
    ~closing() { calls_.close(fd_); }

private:
    int fd_;
    const local_file_calls& calls_;
};

[[noreturn]] void fail(const char* path, const char* what, int error)
{
    throw reader_error(path, 500, fmt::format("{}: {}", what, std::strerror(error)));
}

} // namespace

const local_file_calls& system_file_calls() noexcept
{
    static const local_file_calls calls{open_read_only, ::fstat, ::read, ::close};
    return calls;
}

icm::vector<std::uint8_t> read_local_file(const char* path, const local_file_calls& calls)
{
    const int fd = calls.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(path, "open failed", errno);
    }
    closing guard(fd, calls);
    struct stat st {};
    if (calls.fstat(fd, &st) != 0) {
        fail(path, "fstat failed", errno);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        return {};
    }
    // Every byte is read below or the read fails: no zero-fill first.
    icm::vector<std::uint8_t> bytes(size, boost::container::default_init);
    const codecs::fault_ahead faulting(bytes.data(), bytes.size());
    // Reads go in steps of the file system's preferred block size: 150000 bytes at the fallback
    // size take steps of 65536, 65536 and 18928.
    const auto chunk = st.st_blksize >= 1 ? static_cast<std::size_t>(st.st_blksize) : fallback_chunk;
    std::size_t offset = 0;
    while (offset < size) {
        const auto got = calls.read(fd, bytes.data() + offset, std::min(chunk, size - offset));
        if (got < 0) {
            // Interrupted before any byte moved: `offset` is unchanged, so the same read is
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            fail(path, "read failed", errno);
        }
        if (got == 0) {
            throw reader_error(path, 500,
                               fmt::format("file ended after {} of its {} bytes while being read", offset, size));
        }
        offset += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace impl

icm::vector<std::uint8_t> read_local_file(const char* path)
{
    return impl::read_local_file(path, impl::system_file_calls());
}

// Uses pread, so the descriptor's own position is not moved. False means an error or an early end
// of file, after which `destination` may be partly overwritten; a request for zero bytes succeeds
// without a system call.
bool pread_exact(int fd, std::uint8_t* destination, std::size_t bytes, std::uint64_t offset) noexcept
{
    std::size_t done = 0;
    while (done < bytes) {
        const auto got = ::pread(fd, destination + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace storage
