/*
 * Serves reads from the local file cache when it can and fills that cache on a miss. Both
 * operations take the same path: a cacheable path is turned into a key from the wrapped reader's
 * url and the path, and a known key is read from disk on the storage queue, falling back to the
 * wrapped reader if that fails. An unknown key fetches the whole object, stores it and hands out
 * the requested part. The disk read holds the cache's shared lock, so stores in this process wait
 * for it.
 */
#include "storage/cache/filesystem_cached_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "base/map_file.hpp"
#include "storage/cache/filesystem_cache.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/local_file_read.hpp"

namespace storage {

namespace {

constexpr auto any_thread = async::continuation_target::any_thread;

struct clamped {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The test matters for downloads, whose clamped end may lie below the start; a plain
    // subtraction would wrap to a huge length.
    std::uint64_t size() const noexcept { return end > start ? end - start : 0; }
};

std::uint64_t clamp_start(std::int64_t start, std::uint64_t m)
{
    if (start < 0) {
        return 0;
    }
    return std::min(static_cast<std::uint64_t>(start), m);
}

// `get`: end 0 means the object's end; an end below the start is empty.
clamped clamp_for_get(byte_range r, std::uint64_t m)
{
    // For an object of 100 bytes, (90, 200) becomes 90 to 100, (10, 0) becomes 10 to 100, and (50,
    // 20) becomes the empty range at 50.
    const auto s = clamp_start(r.first, m);
    if (r.second == 0) {
        return {s, m};
    }
    const auto e = r.second < 0 ? 0 : std::min(static_cast<std::uint64_t>(r.second), m);
    return {s, std::max(e, s)};
}

// `download_into`: an end that is 0 or beyond the object is the object's end.
clamped clamp_for_download(byte_range r, std::uint64_t m)
{
    const auto s = clamp_start(r.first, m);
    // For 100 bytes, (10, 50) stays as it is and (10, 200) becomes 10 to 100. A negative end
    // becomes 0, which leaves nothing to copy.
    if (r.second != 0 && r.second <= static_cast<std::int64_t>(m)) {
        return {s, r.second < 0 ? 0 : static_cast<std::uint64_t>(r.second)};
    }
    return {s, m};
}

// Reads `length` bytes at `offset` of the file; false when it cannot be
// opened, a read fails or the file ends early.
bool read_exactly(const std::string& path, std::uint64_t offset, std::uint8_t* into, std::uint64_t length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool read = pread_exact(fd, into, static_cast<std::size_t>(length), offset);
    ::close(fd);
    return read;
}

// A hit makes the data file the youngest candidate for eviction.
void touch(const std::string& path)
{
    (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

template <typename F>
auto on_storage_queue(F&& work)
{
    return async::run_on_bg_queue(storage_work_queue(), std::forward<F>(work), fetch_options::no_preference);
}

bool use_cache(const std::string& path)
{
    // Checked on each call, so a reader made earlier follows when the cache is switched on or off.
    return fs_cache_instance().enabled() && is_cacheable_path(path);
}

bool is_cached(const std::string& key)
{
    // Only the existence of the entry counts here; the task that reads the file looks it up again.
    filesystem_cache::entry unused;
    return fs_cache_instance().lookup(key, unused);
}

} // namespace

filesystem_cached_reader::filesystem_cached_reader(std::shared_ptr<reader> inner) : forwarding_reader(std::move(inner))
{
}

async::promise<base::read_buffer> filesystem_cached_reader::get(const std::string& path, byte_range range,
                                                                fetch_options options)
{
    if (!use_cache(path)) {
        return wrapped()->get(path, range, options);
    }
    auto key = wrapped()->url() + path;
    if (is_cached(key)) {
        auto hit = on_storage_queue([key, range]() -> std::optional<base::read_buffer> {
            auto& cache = fs_cache_instance();
            // Held through the read so that no store in this process can evict or replace the file
            // meanwhile. Another process still can remove it, and a read that fails for that
            // reason falls back to the wrapped reader.
            std::shared_lock lock(cache.mutex());
            // The entry may have been evicted between the check above and the start of this task,
            // so it is looked up again under the lock.
            const auto* e = cache.find_locked(key);
            if (e == nullptr) {
                return std::nullopt;
            }
            const auto file = (cache.directory_locked() / e->file_name).string();
            const auto r = clamp_for_get(range, e->size);
            std::string bytes(r.size(), '\0');
            // An empty range is answered without opening the file.
            if (r.size() != 0 &&
                !read_exactly(file, r.start, reinterpret_cast<std::uint8_t*>(bytes.data()), r.size())) {
                return std::nullopt;
            }
            touch(file);
            return base::read_buffer::adopt(std::move(bytes));
        });
        return std::move(hit).then(
            [inner = wrapped(), path, range, options](std::optional<base::read_buffer>&& got) {
                if (got) {
                    return async::make_fulfilled_promise(std::move(*got));
                }
                // The fallback asks only for the requested range and stores nothing; a later call
                // that finds no entry fetches the whole object again.
                return inner->get(path, range, options);
            },
            any_thread());
    }
    // Even a small range fetches the whole object, because the cache holds only whole objects.
    // Later ranges of the same object can then come from disk.
    return wrapped()
        ->get(path, whole_object, options)
        .then(
            [key = std::move(key), range](base::read_buffer&& read) {
                // Kept in the cache and copied out for later readers, who do
                // not look at a mapping: only the file's own bytes may be.
                auto whole = base::copy_if_mapped(std::move(read));
                // store_async copies the bytes during this call, so whole can be moved into the
                // continuation below.
                auto stored = fs_cache_instance().store_async(key, whole.as_string_view());
                return std::move(stored).then(
                    [whole = std::move(whole), range](bool) {
                        if (range.first == 0 && range.second == 0) {
                            return whole;
                        }
                        const auto r = clamp_for_get(range, whole.size());
                        return base::read_buffer::copy_of(whole.span().subspan(r.start, r.size()));
                    },
                    any_thread());
            },
            any_thread());
}

async::promise<void> filesystem_cached_reader::download_into(const std::string& path,
                                                             std::span<std::uint8_t> destination, byte_range range,
                                                             fetch_options options) const
{
    if (!use_cache(path)) {
        return wrapped()->download_into(path, destination, range, options);
    }
    auto key = wrapped()->url() + path;
    if (is_cached(key)) {
        // The body never reads owner. It is captured to be held as long as the task, which writes
        // into destination after this function has returned.
        auto hit = on_storage_queue([key, range, destination, owner = options.destination_owner]() -> bool {
            auto& cache = fs_cache_instance();
            std::shared_lock lock(cache.mutex());
            const auto* e = cache.find_locked(key);
            if (e == nullptr) {
                return false;
            }
            const auto file = (cache.directory_locked() / e->file_name).string();
            const auto r = clamp_for_download(range, e->size);
            // The destination must have room for the clamped range, which is the whole object for
            // the range (0, 0). A failed read may leave part of it written; the wrapped reader
            // then fills the range anew.
            if (r.size() != 0 && !read_exactly(file, r.start, destination.data(), r.size())) {
                return false;
            }
            touch(file);
            return true;
        });
        return std::move(hit).then(
            [inner = wrapped(), path, destination, range, options](bool served) {
                if (served) {
                    return async::make_fulfilled_void();
                }
                return inner->download_into(path, destination, range, options);
            },
            any_thread());
    }
    return wrapped()
        ->get(path, whole_object, options)
        .then(
            [key = std::move(key), range, destination, owner = options.destination_owner](base::read_buffer&& read) {
                const auto whole = base::copy_if_mapped(std::move(read));
                const auto r = clamp_for_download(range, whole.size());
                if (r.size() != 0) {
                    // The caller's bytes are in place before the store begins, but the returned
                    // promise completes only after the store has finished, whatever its result.
                    std::memcpy(destination.data(), whole.data() + r.start, r.size());
                }
                return std::move(fs_cache_instance().store_async(key, whole.as_string_view()))
                    .then([](bool) {}, any_thread());
            },
            any_thread());
}

} // namespace storage
