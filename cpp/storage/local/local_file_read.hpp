#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "icm/vector.hpp"

namespace storage {

// Reads the whole local file into memory with plain blocking calls, in
// requests of the file system's preferred block size (65536 when it reports
// none), into one allocation of the size `fstat` gave. Throws
// `reader_error` when the file cannot be opened or examined, when a read
// fails, and when the file ends before that size (it was shortened while
// being read). Bytes appended meanwhile are not read.
icm::vector<std::uint8_t> read_local_file(const char* path);

// Fills [destination, destination + bytes) from byte `offset` of the open
// file, retrying interrupted reads; false when the file ends before or a
// read fails.
bool pread_exact(int fd, std::uint8_t* destination, std::size_t bytes, std::uint64_t offset) noexcept;

namespace impl {

// The system calls `read_local_file` is made of.
struct local_file_calls {
    int (*open)(const char* path, int flags);
    int (*fstat)(int fd, struct stat* st);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    int (*close)(int fd);
};

const local_file_calls& system_file_calls() noexcept;

icm::vector<std::uint8_t> read_local_file(const char* path, const local_file_calls& calls);

} // namespace impl

} // namespace storage
