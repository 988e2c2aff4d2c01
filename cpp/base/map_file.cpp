#include "base/map_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exception.hpp"

namespace base {

namespace {

struct file_mapping {
    void* address;
    std::size_t length;

    file_mapping(void* a, std::size_t l) noexcept : address(a), length(l) {}
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;
    ~file_mapping()
    {
        if (address != nullptr && length != 0) {
            ::munmap(address, length);
        }
    }
};

struct descriptor {
    int fd;
    ~descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

read_buffer map_file(const std::string& path)
{
    const descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw mmap_failed(path);
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        throw mmap_failed(path);
    }
    const auto length = static_cast<std::size_t>(status.st_size);
    if (length == 0) {
        return {};
    }
    // The owner exists before the mapping, so nothing can leak it.
    auto mapping = std::make_shared<file_mapping>(nullptr, 0);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (address == MAP_FAILED) {
        throw mmap_failed(path);
    }
    mapping->address = address;
    mapping->length = length;
    return read_buffer(static_cast<const std::uint8_t*>(address), length, std::move(mapping));
}

} // namespace base
