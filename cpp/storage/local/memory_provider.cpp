/*
 * Serves the reader and writer interfaces from one map in memory, which holds the metadata and the
 * bytes of each object under its normalized key. Readers and writers made from one another share
 * that map through `store_`, so an object put through one can be read through the others. Lookups
 * and changes run as callbacks handed to `store_->read` and `store_->write`, and the conditional
 * writes make their check and their change inside a single callback. Metadata calls and writes
 * settle their promise before returning, while the calls that fetch bytes go through `serve_read`,
 * which runs them on the storage queue or at once as `reads_` says.
 */
#include "storage/local/memory_provider.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t page_size = 1000;

bool starts_with(const std::string& text, const std::string& prefix)
{
    // The count is clamped to the text's length, so a text shorter than the prefix compares
    // unequal instead of reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The root-relative path of a listed key.
std::string listed_path(const std::string& key, const std::string& root_key)
{
    // The root is cut off by length: with root key "a/", the key "a/b/c" becomes "b/c". A key
    // outside the root comes back whole.
    return starts_with(key, root_key) ? key.substr(root_key.size()) : key;
}

std::string next_etag()
{
    // `fetch_add` hands each caller a different number, also when threads write at once. The tag
    // therefore marks one write and not the content: storing the same bytes again changes it.
    return std::to_string(memory_etag_counter.fetch_add(1));
}

// The bytes [start, end) of a stored object: an end of 0 or less reads to the
// object's end, an end past the object is clamped.
base::read_buffer view_of(const base::read_buffer& bytes, const std::string& path, byte_range range)
{
    const auto size = static_cast<std::int64_t>(bytes.size());
    auto [start, end] = range;
    // The end is compared with the start only when it is positive, because 0 or less means an open
    // end: [5, 3) is refused and [5, 0) is not.
    if (start < 0 || (end > 0 && end < start)) {
        throw reader_error(path, 400, fmt::format("invalid byte range [{}, {})", start, end));
    }
    if (start == 0 && end <= 0) {
        return bytes;
    }
    // For an object of 10 bytes, [4, 0) and [4, 20) both give 4 to 10. A start of 12 is pulled
    // back to 10, which gives an empty view and no error.
    const auto last = end > 0 ? std::min(end, size) : size;
    const auto first = std::min(start, last);
    return bytes.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
}

// The callable may run after the caller has returned, so it must own what it uses and not refer to
// the caller's locals.
template <typename F>
auto on_storage_queue(F&& work, std::int32_t priority = fetch_options::no_preference)
{
    return async::run_on_bg_queue(storage_work_queue(), std::forward<F>(work), priority);
}

// Runs a read where `reads` says; a read on the calling thread settles its
// promise, with the value or the failure, before it returns.
template <typename F>
auto serve_read(memory_reads reads, F&& work, std::int32_t priority)
{
    using value = decltype(work());
    if (reads == memory_reads::queued) {
        return on_storage_queue(std::forward<F>(work), priority);
    }
    try {
        // A void call cannot be passed on as an argument, so that case needs a branch of its own.
        if constexpr (std::is_void_v<value>) {
            work();
            return async::make_fulfilled_void();
        } else {
            return async::make_fulfilled_promise(work());
        }
    } catch (...) {
        // A failure goes into the promise here too, so callers handle errors in one place
        // whichever way the read ran.
        return async::make_error_promise<value>(std::current_exception());
    }
}

// Tries names until one is not taken: with a clock value of 42 these are sign_url_42, then
// sign_url_42_0, then sign_url_42_1.
std::string free_temporary_name(const std::string& path)
{
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto dir = fs::temp_directory_path();
    const auto stem = "sign_url_" + std::to_string(ticks);
    auto candidate = dir / stem;
    for (std::uint64_t i = 0; fs::exists(candidate); ++i) {
        // Ends the search before the counter wraps and the same names come round again.
        if (i == std::numeric_limits<std::uint64_t>::max()) {
            throw storage_sign_url_failed(path);
        }
        candidate = dir / (stem + "_" + std::to_string(i));
    }
    return candidate.string();
}

} // namespace

// ---- reader ----

memory_reader::memory_reader(std::shared_ptr<memory_store> store, std::string root, settings_map options,
                             memory_reads reads)
    : store_(std::move(store))
    , root_(collapse_double_slashes(root))
    , options_(std::move(options))
    , reads_(reads)
{
}

std::string memory_reader::key_of(const std::string& path) const
{
    // Root and path are joined as they stand, with no slash put between them: "data/" and "x" make
    // "data/x" before normalizing.
    return normalize_key(root_ + path);
}

async::promise<std::int64_t> memory_reader::length(const std::string& path)
{
    const auto key = key_of(path);
    return async::make_fulfilled_promise(store_->read([&](const memory_store::map_type& map) -> std::int64_t {
        const auto it = map.find(key);
        // A missing key is answered with -1 and not with an error.
        return it == map.end() ? -1 : static_cast<std::int64_t>(it->second.first.size);
    }));
}

async::promise<meta_list> memory_reader::list(const std::string& path)
{
    const auto prefix = key_of(path);
    const auto root_key = normalize_key(root_);
    return async::make_fulfilled_promise(store_->read([&](const memory_store::map_type& map) {
        meta_list out;
        // Keys that share a prefix lie next to each other in the ordered map, so the walk starts
        // at the first one and stops at the first key without it. The match is on text, not on
        // path segments: the prefix "a/b" also takes in "a/bc".
        for (auto it = map.lower_bound(prefix); it != map.end() && starts_with(it->first, prefix); ++it) {
            // A copy, because the stored path is the full key and must stay so while the listed
            // one is made relative.
            auto meta = it->second.first;
            meta.path = listed_path(it->first, root_key);
            out.push_back(std::move(meta));
        }
        return out;
    }));
}

async::promise<void> memory_reader::list_iter(const std::string& path, list_callback callback)
{
    const auto prefix = key_of(path);
    const auto root_key = normalize_key(root_);
    // A snapshot, so that writes made meanwhile (also by the callback) do
    // not affect the listing and the callback runs without the lock.
    const auto snapshot = store_->read([&](const memory_store::map_type& map) {
        meta_list out;
        for (auto it = map.lower_bound(prefix); it != map.end() && starts_with(it->first, prefix); ++it) {
            out.push_back(it->second.first);
        }
        return out;
    });
    try {
        meta_list page;
        page.reserve(std::min(page_size, snapshot.size()));
        for (const auto& entry : snapshot) {
            auto meta = entry;
            meta.path = listed_path(entry.path, root_key);
            page.push_back(std::move(meta));
            if (page.size() == page_size) {
                // A callback that returns false ends the listing at once, and the closing call
                // below is then not made.
                if (!callback(page)) {
                    return async::make_fulfilled_void();
                }
                page.clear();
            }
        }
        // The rest is handed over even when it is empty, and the answer no longer matters. 2500
        // entries give pages of 1000, 1000 and 500; 2000 entries give two full pages and an empty
        // one; no entries give a single empty page.
        callback(page);
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
    return async::make_fulfilled_void();
}

async::promise<dir_list> memory_reader::list_dirs(const std::string& path)
{
    auto prefix = key_of(path);
    // Without the closing slash the prefix "a" would also take in the directories below "ab".
    if (!prefix.empty() && prefix.back() != '/') {
        prefix.push_back('/');
    }
    const auto root_key = normalize_key(root_);
    return async::make_fulfilled_promise(store_->read([&](const memory_store::map_type& map) {
        // The set reduces the many keys below one directory to a single entry and returns the
        // names sorted.
        std::set<std::string> dirs;
        for (auto it = map.lower_bound(prefix); it != map.end() && starts_with(it->first, prefix); ++it) {
            // The search begins behind the prefix, so the slash it finds ends the immediate child:
            // for "a/", the key "a/b/c/d" gives "a/b". The key "a/e" has no further slash, is an
            // object directly in the directory, and is left out.
            const auto slash = it->first.find('/', prefix.size());
            if (slash != std::string::npos) {
                dirs.insert(listed_path(it->first.substr(0, slash), root_key));
            }
        }
        return dir_list(dirs.begin(), dirs.end());
    }));
}

async::promise<std::optional<resource_meta>> memory_reader::meta(const std::string& path)
{
    const auto key = key_of(path);
    return async::make_fulfilled_promise(
        store_->read([&](const memory_store::map_type& map) -> std::optional<resource_meta> {
            const auto it = map.find(key);
            if (it == map.end()) {
                return std::nullopt;
            }
            auto meta = it->second.first;
            // The caller gets back the path it asked with, not the full key stored in the entry.
            meta.path = path;
            return meta;
        }));
}

async::promise<base::read_buffer> memory_reader::get(const std::string& path, byte_range range, fetch_options options)
{
    // The work holds the store and the finished key, never `this`, so a queued read still works
    // after the reader is gone.
    return serve_read(
        reads_,
        [store = store_, key = key_of(path), path, range] {
            auto bytes = store->read([&](const memory_store::map_type& map) {
                const auto it = map.find(key);
                if (it == map.end()) {
                    throw storage_key_not_found(path);
                }
                // The buffer is copied out of the entry here and cut to the range afterwards. A
                // missing key is therefore reported before a bad range is.
                return it->second.second;
            });
            return view_of(bytes, path, range);
        },
        options.priority);
}

async::promise<void> memory_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                  byte_range range, fetch_options options) const
{
    // `destination` is only a view of the caller's memory. The captured `owner` is not used by the
    // work, but stays with it so that what it holds lives until the copy is done.
    return serve_read(
        reads_,
        [store = store_, key = key_of(path), path, destination, range, owner = options.destination_owner] {
            const auto [start, end] = range;
            // The range is exact here, unlike in `get`: an end of 0 does not mean the object's
            // end, so [4, 0) is refused and [0, 0) copies nothing.
            if (start < 0 || end < start) {
                throw reader_error(path, 400, fmt::format("invalid byte range [{}, {})", start, end));
            }
            const auto n = static_cast<std::size_t>(end - start);
            if (n > destination.size()) {
                throw reader_error(
                    path, 400, fmt::format("destination of {} bytes is too small for {} bytes", destination.size(), n));
            }
            // The copy is made inside the callback because `bytes` refers to the stored entry,
            // which a later write may replace or erase.
            store->read([&](const memory_store::map_type& map) {
                const auto it = map.find(key);
                if (it == map.end()) {
                    throw storage_key_not_found(path);
                }
                const auto& bytes = it->second.second;
                // Nothing is clamped: with 10 stored bytes, [4, 12) fails before a byte is copied,
                // while [10, 10) passes as an empty read.
                if (static_cast<std::uint64_t>(end) > bytes.size()) {
                    throw reader_error(path, 416, "requested range exceeds the object's size");
                }
                // `memcpy` needs valid pointers even for a length of zero, and an empty
                // destination may have none.
                if (n > 0) {
                    std::memcpy(destination.data(), bytes.data() + start, n);
                }
            });
        },
        options.priority);
}

async::promise<download_result> memory_reader::get_with_etag(const std::string& path, byte_range range,
                                                             fetch_options options)
{
    return serve_read(
        reads_,
        [store = store_, key = key_of(path), path, range] {
            auto entry = store->read([&](const memory_store::map_type& map) {
                const auto it = map.find(key);
                if (it == map.end()) {
                    throw storage_key_not_found(path);
                }
                // Bytes and ETag are taken in the same callback, so they belong to the same write.
                // Two separate lookups could pair old bytes with a new tag.
                return std::make_pair(it->second.second, it->second.first.etag);
            });
            return download_result{view_of(entry.first, path, range), std::move(entry.second)};
        },
        options.priority);
}

std::shared_ptr<reader> memory_reader::subpath(const std::string& path)
{
    return std::make_shared<memory_reader>(store_, root_ + path, options_, reads_);
}

async::promise<std::string> memory_reader::sign_url(const std::string& path)
{
    // Goes to the queue even when `reads_` asks for reads on the calling thread, as this one
    // writes a file. The result is the path of a copy on disk, which later writes to the object do
    // not change.
    return on_storage_queue([store = store_, key = normalize_key(root_ + "/" + path), path] {
        auto bytes = store->read([&](const memory_store::map_type& map) {
            const auto it = map.find(key);
            if (it == map.end()) {
                throw storage_key_not_found(path);
            }
            return it->second.second;
        });
        const auto name = free_temporary_name(path);
        {
            std::ofstream out(name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            // Closing flushes what the stream still buffers, so the check has to come after it to
            // notice a disk that filled up. A failed open is caught by the same check.
            out.close();
            if (!out) {
                std::error_code ignored;
                // The overload with an error code does not throw on a failed removal, so the
                // caller still gets the signing error.
                fs::remove(name, ignored);
                throw storage_sign_url_failed(path);
            }
        }
        return name;
    });
}

std::shared_ptr<writer> memory_reader::get_writer()
{
    // The new writer has a fault of its own, so a failure armed on another writer does not reach
    // it.
    return std::make_shared<memory_writer>(store_, root_, options_, reads_);
}

async::promise<void> memory_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

// ---- writer ----

struct memory_write_fault {
    // Read without the mutex as a quick test; `part` and `error` are touched only with the mutex
    // held.
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::string part;
    std::exception_ptr error;
};

memory_writer::memory_writer(std::shared_ptr<memory_store> store, std::string root, settings_map options,
                             memory_reads reads)
    : store_(std::move(store))
    , root_(std::move(root))
    , options_(std::move(options))
    , reads_(reads)
    , fault_(std::make_shared<memory_write_fault>())
{
}

// Only one failure can be waiting: a second call before the first is taken replaces it.
void memory_writer::fail_next_write(std::string part, std::exception_ptr error)
{
    std::lock_guard lock(fault_->mutex);
    fault_->part = std::move(part);
    fault_->error = std::move(error);
    // Set last and with release order, so a thread that sees the flag also sees the fields written
    // before it.
    fault_->armed.store(true, std::memory_order_release);
}

// Hands out the armed failure once, to the first write whose path contains `part`. The path is the
// one given to that writer, without its root. `put` and `write_exclusive` ask here before they
// touch the store.
std::exception_ptr memory_writer::take_fault(const std::string& path) const
{
    // With nothing armed, a write pays for one atomic load and takes no lock.
    if (!fault_->armed.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard lock(fault_->mutex);
    // The flag is tested again under the mutex because another thread may have taken the failure
    // in between. A path that does not match leaves it armed for a later write.
    if (!fault_->armed.load(std::memory_order_relaxed) || path.find(fault_->part) == std::string::npos) {
        return nullptr;
    }
    fault_->armed.store(false, std::memory_order_relaxed);
    return std::exchange(fault_->error, nullptr);
}

std::string memory_writer::key_of(const std::string& path) const
{
    return normalize_key(root_ + "/" + path);
}

std::shared_ptr<reader> memory_writer::get_reader()
{
    return std::make_shared<memory_reader>(store_, root_, options_, reads_);
}

async::promise<resource_meta> memory_writer::put(const std::string& path, base::read_buffer data)
{
    if (auto fault = take_fault(path)) {
        return async::make_error_promise<resource_meta>(std::move(fault));
    }
    const auto now = std::chrono::system_clock::now();
    auto key = key_of(path);
    // Made before `data` is moved away, since it needs the size. The caller's copy carries the
    // path as given and the stored one the full key, both with the same time and ETag.
    resource_meta result{path, data.size(), now, next_etag()};
    memory_entry entry{resource_meta{key, result.size, now, result.etag}, std::move(data)};
    store_->write([&](memory_store::map_type& map) { map.insert_or_assign(std::move(key), std::move(entry)); });
    return async::make_fulfilled_promise(std::move(result));
}

std::shared_ptr<writer> memory_writer::subpath(const std::string& path)
{
    auto made = std::make_shared<memory_writer>(store_, collapse_double_slashes(root_ + "/" + path), options_, reads_);
    // Replaces the fault the constructor made, so a failure armed on either writer can hit a write
    // through the other.
    made->fault_ = fault_;
    return made;
}

async::promise<bool> memory_writer::remove(const std::string& path)
{
    const auto key = key_of(path);
    // False means that there was no such key.
    return async::make_fulfilled_promise(
        store_->write([&](memory_store::map_type& map) { return map.erase(key) == 1; }));
}

async::promise<bool> memory_writer::remove_prefix(const std::string& path)
{
    const auto prefix = key_of(path);
    store_->write([&](memory_store::map_type& map) {
        auto it = map.lower_bound(prefix);
        while (it != map.end() && starts_with(it->first, prefix)) {
            // Erasing invalidates the iterator, so the walk goes on from the one `erase` returns.
            it = map.erase(it);
        }
    });
    // True also when no key had the prefix.
    return async::make_fulfilled_promise(true);
}

async::promise<resource_meta> memory_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    if (auto fault = take_fault(path)) {
        return async::make_error_promise<resource_meta>(std::move(fault));
    }
    auto key = key_of(path);
    auto created = store_->write([&](memory_store::map_type& map) -> std::optional<resource_meta> {
        // One search serves twice: it shows whether the key is taken and, if not, gives the place
        // to insert at. Looking and inserting in the same callback keeps two writers from both
        // creating the key.
        const auto at = map.lower_bound(key);
        if (at != map.end() && at->first == key) {
            return std::nullopt;
        }
        resource_meta meta{key, data.size(), std::chrono::system_clock::now(), next_etag()};
        map.emplace_hint(at, std::move(key), memory_entry{meta, std::move(data)});
        return meta;
    });
    if (!created) {
        return async::make_error_promise<resource_meta>(
            std::make_exception_ptr(storage_key_already_exists("Key already exists:", path)));
    }
    return async::make_fulfilled_promise(std::move(*created));
}

async::promise<resource_meta> memory_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                            const std::string& etag)
{
    const auto key = key_of(path);
    // Carries the reason out of the callback; it is set on both paths that return no metadata.
    std::exception_ptr refusal;
    auto replaced = store_->write([&](memory_store::map_type& map) -> std::optional<resource_meta> {
        const auto it = map.find(key);
        if (it == map.end()) {
            refusal = std::make_exception_ptr(storage_precondition_failed("Key does not exist:", path));
            return std::nullopt;
        }
        if (it->second.first.etag != etag) {
            refusal = std::make_exception_ptr(storage_precondition_failed("ETag mismatch:", path));
            return std::nullopt;
        }
        // The new ETag makes the old one useless: after a write that matched "7", a second one
        // still holding "7" is refused.
        resource_meta meta{key, data.size(), std::chrono::system_clock::now(), next_etag()};
        it->second = memory_entry{meta, std::move(data)};
        // Changed only after the entry took its copy, so the store keeps the full key and the
        // caller sees its own path.
        meta.path = path;
        return meta;
    });
    if (!replaced) {
        return async::make_error_promise<resource_meta>(std::move(refusal));
    }
    return async::make_fulfilled_promise(std::move(*replaced));
}

async::promise<bool> memory_writer::remove_if_match(const std::string& path, const std::string& etag)
{
    const auto key = key_of(path);
    return async::make_fulfilled_promise(store_->write([&](memory_store::map_type& map) {
        const auto it = map.find(key);
        if (it == map.end()) {
            // An object already gone counts as removed, unlike in `remove`; false is kept for an
            // ETag that no longer matches.
            return true;
        }
        if (it->second.first.etag != etag) {
            return false;
        }
        map.erase(it);
        return true;
    }));
}

async::promise<void> memory_writer::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

std::shared_ptr<memory_writer> make_scratch_memory_writer()
{
    // Each call makes a new store, shared with no other writer. It lives as long as some reader or
    // writer made from this one still holds it.
    return std::make_shared<memory_writer>(std::make_shared<memory_store>(), std::string());
}

} // namespace storage
