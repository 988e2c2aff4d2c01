/*
 * Keeps recently used files open for reading, so that repeated reads of a path share one
 * descriptor. order_ lists the entries from most to least recently used and index_ maps each path
 * to its place in that list; both change together under mutex_. Callers share ownership of a file,
 * so eviction closes it only once its last holder lets go.
 */
#include "storage/open_file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "storage/filesystem_reader.hpp"
#include "storage/io_uring_reader.hpp"

namespace storage {

open_file::~open_file()
{
    ::close(fd_);
}

bool open_file::read_exact(std::span<std::uint8_t> destination, std::uint64_t offset) const noexcept
{
    std::size_t done = 0;
    while (done < destination.size()) {
        // pread leaves the descriptor's file position alone, so several threads can read through
        // one open_file at once.
        const auto got = ::pread(fd_, destination.data() + done, destination.size() - done,
                                 static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the file: fewer bytes than asked for counts as failure, though the start
        // of destination may already be filled.
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// At least one entry, or open would evict the file it has just added.
open_file_cache::open_file_cache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const open_file> open_file_cache::find_locked(const std::string& path)
{
    const auto found = index_.find(path);
    if (found == index_.end()) {
        return nullptr;
    }
    // Splicing moves the node without copying it, so the iterator kept in index_ stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

std::shared_ptr<const open_file> open_file_cache::open(const std::string& path)
{
    {
        std::lock_guard lock(mutex_);
        if (auto hit = find_locked(path)) {
            return hit;
        }
    }
    // Opened without the lock, so a slow file system does not hold up hits on other paths.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto opened = std::make_shared<const open_file>(fd);
    // Evicted entries are released after the lock is let go, so a
    // descriptor whose last holder is the cache is closed outside it.
    std::list<entry> evicted;
    std::lock_guard lock(mutex_);
    // Another thread may have added the path meanwhile; its file wins and the one opened here is
    // closed.
    if (auto raced = find_locked(path)) {
        evicted.emplace_back(path, std::move(opened));
        return raced;
    }
    order_.emplace_front(path, opened);
    index_.emplace(path, order_.begin());
    while (order_.size() > capacity_) {
        // The index entry goes first, while the key can still be read from the last node.
        index_.erase(order_.back().first);
        evicted.splice(evicted.end(), order_, std::prev(order_.end()));
    }
    return opened;
}

std::size_t open_file_cache::size() const
{
    std::lock_guard lock(mutex_);
    return order_.size();
}

open_file_cache& shared_open_files()
{
    static open_file_cache cache(256);
    return cache;
}

std::string local_root_of(const reader& r)
{
    if (const auto* fs = dynamic_cast<const filesystem_reader*>(&r)) {
        return fs->root();
    }
    if (const auto* uring = dynamic_cast<const io_uring_filesystem_reader*>(&r)) {
        return uring->url();
    }
    return {};
}

} // namespace storage
