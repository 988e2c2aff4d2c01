/*
 * Keeps whole objects as files in one directory and tracks them in two maps, key to entry and file
 * name to key, that must change together. Configuring scans the directory to rebuild the maps;
 * storing evicts old files when the budget would be exceeded, writes a temporary file, renames it
 * into place and then records the entry. Functions ending in _locked expect the caller to hold the
 * mutex, exclusively if they modify anything. The counters are atomic so that the accessors can
 * read them without the lock, but they are changed only under it.
 */
#include "storage/cache/filesystem_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/local_files.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = 1048576;
constexpr std::uint64_t default_budget_mb = 8192;

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_regular(const fs::directory_entry& e)
{
    // With an error code, a file that vanished since the listing yields false instead of an
    // exception.
    std::error_code ec;
    return e.is_regular_file(ec);
}

// A temporary name no other process or thread uses at the same time: two
// processes storing one key at once must never rename a file that the other
// is still writing into place.
std::string unique_temporary(const fs::path& target)
{
    // The process id separates processes and the counter separates threads: target "d/ab" in
    // process 7 first gives "d/ab.7.0.tmp". The ending makes configure skip the file.
    static std::atomic<std::uint64_t> sequence{0};
    return fmt::format("{}.{}.{}.tmp", target.string(), ::getpid(), sequence.fetch_add(1));
}

bool write_file(const std::string& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = impl::write_all(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // The descriptor is closed even after a failed write, and a failing close counts as a failed
    // write because some file systems report errors only then.
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

} // namespace

std::string fs_cache_file_name(std::string_view key)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : key) {
        // The cast keeps a byte of 0x80 or above from being sign-extended, which would also flip
        // the upper bits of the hash. The multiplication wraps modulo 2^64 by design.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 1099511628211ULL;
    }
    return fmt::format("{:016x}", hash);
}

bool is_cacheable_path(std::string_view path)
{
    // The catalog directory matches anywhere in the path, the other patterns only at its end:
    // "a.jsonl.lz4" is refused, "a.jsonl.gz" is accepted.
    return !(ends_with(path, ".jsonl") || ends_with(path, ".jsonl.lz4") ||
             path.find("_catalog/") != std::string_view::npos || ends_with(path, "next_base"));
}

void filesystem_cache::update_enabled_locked()
{
    enabled_.store(!directory_.empty() && budget_bytes_.load() != 0, std::memory_order_release);
}

void filesystem_cache::configure(const fs::path& directory, std::uint64_t budget_bytes)
{
    std::unique_lock lock(mutex_);
    directory_ = directory;
    budget_bytes_.store(budget_bytes);
    // The flag turns on before the scan below, but lookups need the mutex and so wait until the
    // catalog is rebuilt.
    update_enabled_locked();

    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) {
        base::log_warning(base::logger_names::storage, "filesystem_cache: failed to create dir {}: {}",
                          directory_.string(), ec.message());
        return;
    }
    std::uint64_t total = 0;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& e = *it;
        const auto name = e.path().filename().string();
        // Key files are read along with their data file, and a temporary file may still be being
        // written by another process, so neither is an object here.
        if (!is_regular(e) || ends_with(name, ".key") || ends_with(name, ".tmp")) {
            continue;
        }
        std::error_code size_ec;
        const auto size = e.file_size(size_ec);
        if (size_ec) {
            continue;
        }
        // A data file without a usable key file still takes up budget, so it is counted although
        // it gets no catalog entry.
        total += size;
        std::ifstream key_file(e.path().string() + ".key", std::ios::binary);
        std::string key;
        if (key_file && std::getline(key_file, key) && !key.empty()) {
            set_entry_locked(key, entry{name, size});
        }
    }
    // The total replaces the old count instead of adding to it, so configuring the same directory
    // twice does not count its files twice.
    stored_bytes_.store(total);
    base::log_info(base::logger_names::storage, "filesystem_cache: initialized at {}, max={}MB, existing={}MB",
                   directory_.string(), budget_bytes >> 20, total >> 20);
}

void filesystem_cache::reset()
{
    std::unique_lock lock(mutex_);
    // Only the memory of this process is cleared. The files stay on disk, and a later configure of
    // the same directory finds them again.
    catalog_.clear();
    key_of_file_.clear();
    stored_bytes_.store(0);
    budget_bytes_.store(0);
    directory_.clear();
    update_enabled_locked();
}

fs::path filesystem_cache::directory() const
{
    std::shared_lock lock(mutex_);
    return directory_;
}

const filesystem_cache::entry* filesystem_cache::find_locked(const std::string& key) const
{
    const auto it = catalog_.find(key);
    return it == catalog_.end() ? nullptr : &it->second;
}

bool filesystem_cache::lookup(const std::string& key, entry& out) const
{
    std::shared_lock lock(mutex_);
    if (const auto* e = find_locked(key)) {
        // The entry is copied out because a pointer from find_locked may dangle once the lock is
        // released.
        out = *e;
        return true;
    }
    return false;
}

void filesystem_cache::set_entry_locked(const std::string& key, entry e)
{
    // If the key had another file before, that file's reverse mapping must go, or evicting the old
    // file would erase the key's new entry.
    if (const auto it = catalog_.find(key); it != catalog_.end()) {
        key_of_file_.erase(it->second.file_name);
    }
    // One file holds one key's bytes: an entry of another key naming the
    // same file is stale (the file was replaced) and goes.
    if (const auto owner = key_of_file_.find(e.file_name); owner != key_of_file_.end() && owner->second != key) {
        catalog_.erase(owner->second);
    }
    // The file name is read here before the next line moves the entry away.
    key_of_file_[e.file_name] = key;
    catalog_[key] = std::move(e);
}

void filesystem_cache::drop_owner_of_locked(const std::string& file_name)
{
    const auto it = key_of_file_.find(file_name);
    if (it == key_of_file_.end()) {
        return;
    }
    const auto entry_it = catalog_.find(it->second);
    if (entry_it != catalog_.end()) {
        // The replaced file's bytes leave the directory.
        const std::uint64_t size = entry_it->second.size;
        const std::uint64_t stored = stored_bytes_.load();
        // Subtraction stops at zero, as an unsigned wrap would make the cache look hugely
        // overfull.
        stored_bytes_.store(stored > size ? stored - size : 0);
        catalog_.erase(entry_it);
    }
    key_of_file_.erase(it);
}

void filesystem_cache::erase_file_locked(const std::string& file_name)
{
    const auto it = key_of_file_.find(file_name);
    if (it == key_of_file_.end()) {
        return;
    }
    // Unlike drop_owner_of_locked, this leaves stored_bytes_ alone: evict_locked subtracts
    // everything it freed in one step at its end.
    catalog_.erase(it->second);
    key_of_file_.erase(it);
}

void filesystem_cache::evict_locked(std::uint64_t incoming)
{
    struct candidate {
        fs::path path;
        fs::file_time_type time;
        std::uint64_t size;
    };
    std::vector<candidate> candidates;
    std::error_code list_ec;
    // The directory is listed instead of the catalog, so files that this process never recorded
    // can be evicted as well.
    for (fs::directory_iterator it(directory_, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
        const auto& e = *it;
        if (!is_regular(e)) {
            continue;
        }
        std::error_code ec;
        const auto time = e.last_write_time(ec);
        if (ec) {
            continue;
        }
        // Another process sharing the directory may have evicted the file
        // since the listing: it is no candidate then, and the store goes on.
        const auto size = e.file_size(ec);
        if (ec) {
            continue;
        }
        candidates.push_back({e.path(), time, static_cast<std::uint64_t>(size)});
    }
    // Oldest modification time first. Cache hits renew that time, which makes the order least
    // recently used, not first stored.
    std::sort(candidates.begin(), candidates.end(),
              [](const candidate& a, const candidate& b) { return a.time < b.time; });

    const std::uint64_t budget = budget_bytes_.load();
    // Eviction goes down to three quarters of the budget so that the next stores need not evict
    // again. With a budget of 8192 MB the target is 6144 MB; with 8000 MB stored and 500 MB
    // incoming, files go until at least 2356 MB are freed.
    const std::uint64_t target = (budget * 3) >> 2;
    const std::uint64_t stored = stored_bytes_.load();
    std::uint64_t freed = 0;
    for (const auto& c : candidates) {
        // Files of other processes count towards `freed` too, so the sum may
        // go below what is freed: the comparison saturates at zero.
        const std::uint64_t need = stored + incoming;
        if (target >= (need > freed ? need - freed : 0)) {
            break;
        }
        std::error_code ec;
        // A file that is already gone or cannot be removed adds nothing to freed, and the loop
        // moves on to the next oldest.
        if (!fs::remove(c.path, ec) || ec) {
            continue;
        }
        freed += c.size;
        fs::remove(c.path.string() + ".key", ec);
        erase_file_locked(c.path.filename().string());
    }
    if (freed != 0) {
        stored_bytes_.store(stored > freed ? stored - freed : 0);
        base::log_info(base::logger_names::storage, "filesystem_cache: evicted {}MB", freed >> 20);
    }
}

bool filesystem_cache::store(const std::string& key, std::string_view bytes)
{
    const auto name = naming_ != nullptr ? naming_(key) : fs_cache_file_name(key);
    std::unique_lock lock(mutex_);
    // A known key returns at once without comparing bytes, so the first stored contents stay until
    // the entry is dropped.
    if (catalog_.contains(key)) {
        return true;
    }
    const std::uint64_t n = bytes.size();
    const std::uint64_t budget = budget_bytes_.load();
    // With a budget of 8192 MB, an object of exactly 2048 MB is still admitted and anything larger
    // is refused, so one object cannot push out most of the others.
    if (directory_.empty() || n > (budget >> 2)) {
        return false;
    }
    if (budget < stored_bytes_.load() + n) {
        evict_locked(n);
    }
    const fs::path target = directory_ / name;
    // The temporary file lies in the same directory as its target, so the rename stays within one
    // file system and replaces the target in a single step.
    const auto temporary = unique_temporary(target);
    if (!write_file(temporary, bytes)) {
        ::unlink(temporary.c_str());
        return false;
    }
    // A key whose hash collides with this one owns the same file name; its
    // entry goes before the file is replaced, so it is never served these
    // bytes. (Its key file may be stale or missing, so hits cannot check it.)
    drop_owner_of_locked(name);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The key file only lets a later configuration find the object again.
    (void)write_file(target.string() + ".key", key);
    set_entry_locked(key, entry{name, n});
    stored_bytes_.fetch_add(n);
    return true;
}

async::promise<bool> filesystem_cache::store_async(const std::string& key, std::string_view bytes)
{
    // The bytes are copied before this call returns, so the caller may release its buffer at once.
    // The task holds a plain this pointer, so the cache must outlive it.
    return async::run_on_bg_queue(
        storage_work_queue(), [this, key, copy = std::string(bytes)] { return store(key, copy); },
        fetch_options::no_preference);
}

filesystem_cache& fs_cache_instance()
{
    // Never destroyed: tasks may still reach it while the process exits.
    static auto* instance = new filesystem_cache();
    return *instance;
}

void configure_fs_cache_from_environment()
{
    const char* path = std::getenv("MORVENIC_FS_CACHE_PATH");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::uint64_t mb = default_budget_mb;
    if (const char* size = std::getenv("MORVENIC_FS_CACHE_SIZE_MB"); size != nullptr) {
        std::string_view text(size);
        std::uint64_t parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be a number: "512" is taken, while "12GB", "-1", an empty text or a
        // value beyond 64 bits keeps the default.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            mb = parsed;
        }
    }
    // Capping the number of mebibytes keeps the multiplication below from overflowing 64 bits.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / mebibyte;
    fs_cache_instance().configure(path, std::min(mb, limit) * mebibyte);
}

} // namespace storage
