/*
 * Turns keys into paths by appending them to a root directory, and answers reads, lookups and
 * listings from the file system there. A method given a key first has it checked against the root
 * on the calling thread; the disk work then mostly runs as a task on the storage queue. Listings
 * share one route: find the starting directory, walk it, cut the root off each path, sort. Whole
 * and ranged reads meet in one helper that picks how the bytes are brought in. The reader's fields
 * are const, so calls need no order among themselves; versioned reads coordinate with conditional
 * writes through a lock file.
 */
#include "storage/local/filesystem_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/ordered_reads.hpp"
#include "storage/local/shared_mapping_view.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t page_size = 1000;
constexpr const char* key_not_found_prefix = "Key not found:";

// The work may run after the calling method has returned, so callers capture copies of the root
// and key, not `this` or references to their arguments.
template <typename F>
auto on_storage_queue(F&& work, std::int32_t priority = fetch_options::no_preference)
{
    return async::run_on_bg_queue(storage_work_queue(), std::forward<F>(work), priority);
}

// The directory to walk for `root` + `key_form`, and the prefix that its
// entries' paths carry in front of their root-relative path.
struct walk_origin {
    fs::path directory;
    // Counted in characters of the entry's path, not in path components.
    std::size_t strip = 0;
};

// With root "data/" and key form "x", the walk starts at "data/x" and strips 5, so "data/x/f" is
// listed as "x/f": keys stay relative to the root, not to the listed folder. When both are empty
// the walk starts at ".", whose entries read "./f", hence the 2.
walk_origin origin_of(const std::string& root, const std::string& key_form)
{
    const auto full = root + key_form;
    if (full.empty()) {
        return {fs::path("."), 2};
    }
    return {fs::path(full), root.size()};
}

std::string relative_to_root(const fs::path& entry, const walk_origin& origin)
{
    auto text = entry.generic_string();
    // The clamp matters because substr throws when its start lies past the end; a path shorter
    // than the prefix gives an empty key instead.
    return text.substr(std::min(origin.strip, text.size()));
}

bool directory_exists(const fs::path& p)
{
    std::error_code ec;
    // The error_code overload answers false on failure instead of throwing, so a directory that is
    // missing or cannot be examined is listed as empty.
    return fs::is_directory(p, ec);
}

// `file_bytes`: the file's size as just examined.
base::read_buffer read_bytes(const std::string& full_path, const std::string& key, byte_range range,
                             std::uint8_t memory_policy, std::int64_t file_bytes)
{
    // A length of zero means the whole file, and the offset is then not looked at. The memory
    // policy applies to whole reads only.
    if (range.second > 0) {
        return impl::read_file_range(full_path, key, range.first, range.second);
    }
    if (memory_policy == fetch_options::shared_mapping_policy) {
        // The size is clamped at zero first, since a negative one would become a huge unsigned
        // length.
        if (auto view =
                shared_mapping_view(full_path, static_cast<std::uint64_t>(std::max<std::int64_t>(file_bytes, 0)))) {
            return std::move(*view);
        }
        // No view could be made, so the read falls back to an ordinary copy; the mapping policy is
        // not passed on to the whole-file read.
        memory_policy = fetch_options::copy_policy;
    }
    return impl::read_whole_file(full_path, key, memory_policy);
}

} // namespace

namespace impl {

namespace {

// The walk through the standard iterator, which reports a folder it cannot
// open or read as a filesystem error.
meta_list list_through_iterator(const walk_origin& origin, const std::string& start_key)
{
    meta_list entries;
    for (const auto& entry : fs::recursive_directory_iterator(origin.directory)) {
        auto key = relative_to_root(entry.path(), origin);
        // Tested before the stat, so entries at or before the bound cost no metadata lookup.
        if (!start_key.empty() && !(key > start_key)) {
            continue;
        }
        struct stat st {};
        // Follows links; an entry that vanished or a broken link is skipped.
        if (::stat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            continue;
        }
        entries.push_back(
            resource_meta{std::move(key), static_cast<std::uint64_t>(st.st_size), last_modified_of(st), etag_of(st)});
    }
    return entries;
}

// Lets unique_ptr close the folder on each way out of the walk, the early failure returns and
// exceptions included.
struct dir_closer {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The same walk without a path object per entry: each name is joined to its
// folder in one reused buffer and tested against the bound there, so a
// listing past a point of a large folder allocates and stats only for the
// entries it returns. Folders are walked from a list, not by recursion, and
// linked folders are not entered, as the iterator does. False when a folder
// could not be opened or read: the caller then walks through the iterator,
// which reports that failure as it always has.
bool walk_local_tree(const walk_origin& origin, const std::string& start_key, meta_list& entries)
{
    std::vector<std::string> folders{origin.directory.native()};
    std::string full;
    while (!folders.empty()) {
        // Moved out before the pop, because folders found below are pushed onto the same vector,
        // which may reallocate while this name is still in use.
        const auto folder = std::move(folders.back());
        folders.pop_back();
        const std::unique_ptr<DIR, dir_closer> dir(::opendir(folder.c_str()));
        if (!dir) {
            return false;
        }
        // A starting folder may end in '/', while folders found on the way do not. Adding a second
        // slash would shift the strip: "data//a" less 5 characters gives "/a" instead of "a".
        const bool joined = !folder.empty() && folder.back() == '/';
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared before each call because the lookups in this loop may leave an
            // old error in it.
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (!e) {
                if (errno != 0) {
                    return false;
                }
                break;
            }
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            full.assign(folder);
            if (!joined) {
                full += '/';
            }
            full += name;
            bool is_folder = e->d_type == DT_DIR;
            // Some file systems do not report the type. lstat examines the entry itself, so a link
            // to a folder does not count as a folder and is not entered.
            if (e->d_type == DT_UNKNOWN) {
                struct stat own {};
                is_folder = ::lstat(full.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
            }
            // Queued before the bound is tested, as a folder below the bound can hold entries
            // above it: with start key "a/5", folder "a" sorts before it, yet "a/7" must be
            // listed.
            if (is_folder) {
                folders.push_back(full);
            }
            // A view into the reused buffer, valid only until the next entry is joined; an entry
            // that is kept copies it.
            const auto key = std::string_view(full).substr(std::min(origin.strip, full.size()));
            if (!start_key.empty() && !(key > std::string_view(start_key))) {
                continue;
            }
            struct stat st {};
            // Follows links; an entry that vanished or a broken link is skipped.
            // Looked up from the open folder, so the kernel does not walk the
            // whole path again for each entry.
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) {
                continue;
            }
            entries.push_back(resource_meta{std::string(key), static_cast<std::uint64_t>(st.st_size),
                                            last_modified_of(st), etag_of(st)});
        }
    }
    return true;
}

} // namespace

meta_list list_local_tree(const std::string& root, const std::string& key_form, const std::string& start_key)
{
    const auto origin = origin_of(root, key_form);
    meta_list entries;
    if (!directory_exists(origin.directory)) {
        return entries;
    }
    if (!walk_local_tree(origin, start_key, entries)) {
        // Assignment drops whatever the failed walk had gathered, so no entry appears twice. An
        // error met again here leaves as an exception.
        entries = list_through_iterator(origin, start_key);
    }
    // Both walks yield entries in directory order, which is arbitrary.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace impl

filesystem_reader::filesystem_reader(const std::string& root, settings_map options)
    : root_(collapse_double_slashes(root))
    , options_(std::move(options))
{
}

async::promise<std::int64_t> filesystem_reader::length(const std::string& path)
{
    check_key_under_root(root_, path);
    return on_storage_queue([full = root_ + path]() -> std::int64_t {
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            // Any stat failure gives -1, not only a missing file; nothing is thrown for it.
            return -1;
        }
        return static_cast<std::int64_t>(st.st_size);
    });
}

async::promise<meta_list> filesystem_reader::list(const std::string& path)
{
    check_key_under_root(root_, path);
    return on_storage_queue([root = root_, key = normalize_key(path)] { return impl::list_local_tree(root, key); });
}

async::promise<meta_list> filesystem_reader::list_filtered(const std::string& path, const std::string& start_key)
{
    check_key_under_root(root_, path);
    return on_storage_queue(
        [root = root_, key = normalize_key(path), start_key] { return impl::list_local_tree(root, key, start_key); });
}

async::promise<void> filesystem_reader::list_iter(const std::string& path, list_callback callback)
{
    check_key_under_root(root_, path);
    return on_storage_queue([root = root_, key = normalize_key(path), callback = std::move(callback)] {
        // The complete listing is built and sorted before the first page goes out, so paging
        // bounds the size of each callback, not the memory used here.
        const auto entries = impl::list_local_tree(root, key);
        meta_list page;
        page.reserve(std::min(page_size, entries.size()));
        for (const auto& entry : entries) {
            page.push_back(entry);
            if (page.size() == page_size) {
                // A false answer ends the listing at once, without the closing page.
                if (!callback(page)) {
                    return;
                }
                page.clear();
            }
        }
        // Runs even when nothing is left: 2500 entries give pages of 1000, 1000 and 500, while
        // 2000 give two full pages and an empty one, and an empty directory gives a single empty
        // page. Its answer is not looked at.
        callback(page);
    });
}

async::promise<dir_list> filesystem_reader::list_dirs(const std::string& path)
{
    check_key_under_root(root_, path);
    return on_storage_queue([root = root_, key = normalize_key(path)] {
        const auto origin = origin_of(root, key);
        dir_list dirs;
        if (!directory_exists(origin.directory)) {
            return dirs;
        }
        // One level only. is_directory follows links, so a linked folder is named here although
        // the recursive listing does not enter it. An entry that cannot be examined is left out.
        for (const auto& entry : fs::directory_iterator(origin.directory)) {
            std::error_code ec;
            if (entry.is_directory(ec)) {
                dirs.push_back(relative_to_root(entry.path(), origin));
            }
        }
        std::sort(dirs.begin(), dirs.end());
        return dirs;
    });
}

async::promise<std::optional<resource_meta>> filesystem_reader::meta(const std::string& path)
{
    check_key_under_root(root_, path);
    return on_storage_queue([full = root_ + path, key = path]() -> std::optional<resource_meta> {
        struct stat st {};
        // A directory counts as no object, the same as a missing path.
        if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        return resource_meta{key, static_cast<std::uint64_t>(st.st_size), impl::last_modified_of(st),
                             impl::etag_of(st)};
    });
}

async::promise<base::read_buffer> filesystem_reader::get(const std::string& path, byte_range range,
                                                         fetch_options options)
{
    check_key_under_root(root_, path);
    return on_storage_queue(
        [full = root_ + path, key = path, range, policy = options.memory_policy] {
            base::log_debug(base::logger_names::storage_local, "downloading {}", key);
            struct stat st {};
            // Examined first so that a missing file is reported under its key, and to give the
            // mapping its size.
            if (::stat(full.c_str(), &st) != 0) {
                throw storage_key_not_found(key_not_found_prefix, key);
            }
            return read_bytes(full, key, range, policy, static_cast<std::int64_t>(st.st_size));
        },
        options.priority);
}

async::promise<void> filesystem_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                      byte_range range, fetch_options options) const
{
    check_key_under_root(root_, path);
    base::log_debug(base::logger_names::storage_local, "download_into {}", path);
    // Handed to the ordered reader directly rather than through `on_storage_queue`. The
    // destination's owner is moved along with the request, since `options` ends with this call.
    return impl::read_file_into_ordered(root_ + path, path, destination, range.first, range.second,
                                        std::move(options.destination_owner), options.priority);
}

async::promise<download_result> filesystem_reader::get_with_etag(const std::string& path, byte_range range,
                                                                 fetch_options options)
{
    check_key_under_root(root_, path);
    return on_storage_queue(
        [full = root_ + normalize_key(path), key = path, range, policy = options.memory_policy] {
            base::log_debug(base::logger_names::storage_local, "download_with_etag {}", key);
            // Declared ahead of the stat and the read so that it outlives both. `write_if_match`
            // holds the exclusive lock while it replaces the file and advances its time, so under
            // the shared lock the ETag and the bytes cannot straddle such a write. A lock file
            // that cannot be opened does not fail the read.
            impl::lock_file lock;
            if (lock.open(full + ".lock", O_RDONLY)) {
                lock.lock(LOCK_SH);
            }
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0) {
                throw storage_key_not_found(key_not_found_prefix, key);
            }
            auto etag = impl::etag_of(st);
            auto bytes = read_bytes(full, key, range, policy, static_cast<std::int64_t>(st.st_size));
            return download_result{std::move(bytes), std::move(etag)};
        },
        options.priority);
}

std::shared_ptr<reader> filesystem_reader::subpath(const std::string& path)
{
    check_key_under_root(root_, path);
    // The joined path passes through the constructor again, which collapses double slashes at the
    // seam.
    return std::make_shared<filesystem_reader>(root_ + path, options_);
}

async::promise<std::string> filesystem_reader::sign_url(const std::string& path)
{
    check_key_under_root(root_, path);
    // A local file needs no signature: the answer is its plain path, given without checking that
    // the file exists.
    return async::make_fulfilled_promise(root_ + path);
}

std::shared_ptr<writer> filesystem_reader::get_writer()
{
    return std::make_shared<filesystem_writer>(root_, options_);
}

async::promise<void> filesystem_reader::ensure_fresh_credentials()
{
    // Local files use no credentials that could expire, so the promise is already fulfilled.
    return async::make_fulfilled_void();
}

} // namespace storage
