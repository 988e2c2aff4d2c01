#include "base/map_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/bus_fault.hpp"
#include "base/exception.hpp"

namespace base {

namespace {

// A mapped file with what is needed to tell that it changed: the descriptor
// it was mapped from, kept open, so that a rename of another file over the
// path is no change of the mapped one, and the file's status when mapped
// (a cut or a write sets its size or its modification time).
struct file_mapping {
    void* address = nullptr;
    std::size_t length = 0;
    int slot = -1;
    int fd = -1;
    struct stat as_mapped {};
    std::string path;
    // Set for a view of a mapping another owner keeps: the slot, the
    // mapping and the descriptor are that owner's, which this one holds.
    std::shared_ptr<const void> keeper;
};

// The deleter of every owner `map_file` makes: `std::get_deleter` finds it
// only on those owners, so a buffer's owner is known to be a mapping.
struct unmap_file {
    void operator()(file_mapping* mapping) const noexcept
    {
        if (mapping->keeper) {
            delete mapping;
            return;
        }
        release_survivable_mapping(mapping->slot);
        if (mapping->address != nullptr) {
            ::munmap(mapping->address, mapping->length);
        }
        if (mapping->fd >= 0) {
            ::close(mapping->fd);
        }
        delete mapping;
    }
};

bool same_time(const struct timespec& a, const struct timespec& b) noexcept
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const file_mapping& mapping) noexcept
{
    // The reads of the mapping made before the question stay before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (survivable_mapping_damaged(mapping.slot)) {
        return false;
    }
    struct stat now {};
    if (::fstat(mapping.fd, &now) != 0) {
        return false;
    }
    // The change time is not asked: removing the file, or renaming another
    // over its name, changes it and leaves the bytes as they were.
    return now.st_size == mapping.as_mapped.st_size && same_time(now.st_mtim, mapping.as_mapped.st_mtim);
}

const file_mapping* mapping_of(const read_buffer& buffer) noexcept
{
    if (std::get_deleter<unmap_file>(buffer.owner()) == nullptr) {
        return nullptr;
    }
    return static_cast<const file_mapping*>(buffer.owner().get());
}

} // namespace

read_buffer map_file(const std::string& path)
{
    // The owner exists before the descriptor and the mapping, so nothing
    // can leak them.
    std::shared_ptr<file_mapping> mapping(new file_mapping, unmap_file{});
    mapping->path = path;
    mapping->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mapping->fd < 0 || ::fstat(mapping->fd, &mapping->as_mapped) != 0) {
        throw mmap_failed(path);
    }
    const auto length = static_cast<std::size_t>(mapping->as_mapped.st_size);
    if (length == 0) {
        return {};
    }
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, mapping->fd, 0);
    if (address == MAP_FAILED) {
        throw mmap_failed(path);
    }
    mapping->address = address;
    mapping->length = length;
    mapping->slot = register_survivable_mapping(address, length);
    if (mapping->slot < 0) {
        throw mmap_failed(path);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return read_buffer(bytes, length, std::shared_ptr<const void>(std::move(mapping)));
}

read_buffer view_of_registered_mapping(const std::uint8_t* data, std::size_t length, registered_mapping mapped,
                                       std::shared_ptr<const void> keeper)
{
    std::shared_ptr<file_mapping> view(new file_mapping, unmap_file{});
    view->slot = mapped.slot;
    view->fd = mapped.fd;
    view->as_mapped.st_size = static_cast<off_t>(mapped.size);
    view->as_mapped.st_mtim = mapped.modified;
    view->path = std::move(mapped.path);
    view->keeper = std::move(keeper);
    return read_buffer(data, length, std::shared_ptr<const void>(std::move(view)));
}

bool mapping_unchanged(const read_buffer& mapped) noexcept
{
    const auto* mapping = mapping_of(mapped);
    return mapping == nullptr || unchanged(*mapping);
}

bool mapping_damaged(const read_buffer& mapped) noexcept
{
    const auto* mapping = mapping_of(mapped);
    // The reads of the mapping made before the question stay before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return mapping != nullptr && survivable_mapping_damaged(mapping->slot);
}

bool is_mapped(const read_buffer& buffer) noexcept
{
    return mapping_of(buffer) != nullptr;
}

void require_unchanged(const read_buffer& mapped)
{
    const auto* mapping = mapping_of(mapped);
    if (mapping != nullptr && !unchanged(*mapping)) {
        throw mapped_file_changed(mapping->path);
    }
}

read_buffer copy_if_mapped(read_buffer buffer)
{
    if (mapping_of(buffer) == nullptr) {
        return buffer;
    }
    auto copy = read_buffer::copy_of(buffer.span());
    require_unchanged(buffer);
    return copy;
}

} // namespace base
