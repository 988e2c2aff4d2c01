#include "storage/local/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <liburing.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/bus_fault.hpp"
#include "base/system_resources.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/io_uring_reader.hpp"
#include "storage/local/local_file_read.hpp"
#include "storage/local/ordered_reads.hpp"

namespace storage {

file_mapping::file_mapping(const std::uint8_t* data, std::size_t length, std::size_t reserved) noexcept
    : data_(data)
    , length_(length)
    , reserved_(reserved)
    , slot_(base::register_survivable_mapping(data, reserved - mapped_page_bytes))
{
}

file_mapping::~file_mapping()
{
    base::release_survivable_mapping(slot_);
    if (!held_) {
        ::munmap(const_cast<std::uint8_t*>(data_), reserved_);
    }
}

open_file::~open_file()
{
    ::close(fd_);
}

namespace {

file_stamp stamp_of(const struct stat& status) noexcept
{
    return {status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
            status.st_ctim.tv_nsec};
}

// Whether the file's status is still `before`: bytes read since are the
// file's, not zeros of a cut that raced with the read.
bool still(int fd, const file_stamp& before) noexcept
{
    struct stat after {};
    return ::fstat(fd, &after) == 0 && stamp_of(after) == before;
}

// A small file read whole into memory; null when it changed under the read.
std::shared_ptr<const file_mapping> read_whole(int fd, std::size_t length, const file_stamp& stamp) noexcept
{
    try {
        auto held = std::make_unique_for_overwrite<std::uint8_t[]>(length);
        if (!pread_exact(fd, held.get(), length, 0) || !still(fd, stamp)) {
            return nullptr;
        }
        return std::make_shared<const file_mapping>(std::move(held), length);
    } catch (...) {
        return nullptr;
    }
}

// A larger file mapped with its last page held in memory and mapped again
// as the sentinel; null when it cannot be mapped or changed under the read
// of its last page.
std::shared_ptr<const file_mapping> map_with_sentinel(int fd, std::size_t length, const file_stamp& stamp) noexcept
{
    constexpr std::size_t page = file_mapping::mapped_page_bytes;
    const std::size_t rounded = (length + page - 1) / page * page;
    const std::size_t last = rounded - page;
    const std::size_t reserved = rounded + page;
    void* address = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<std::uint8_t*>(address);
    struct unmap_unless_kept {
        std::uint8_t* base;
        std::size_t bytes;
        bool kept = false;
        ~unmap_unless_kept()
        {
            if (!kept) {
                ::munmap(base, bytes);
            }
        }
    } guard{base, reserved};
    // Faults of a fresh file then read it in large pages, as a long
    // sequential read of one file comes to, rather than a page at a time:
    // far less of the kernel's time goes to allocating and listing pages.
    // Refused where large pages are off, and harmless.
    ::madvise(base, last, MADV_HUGEPAGE);
    // The last page becomes memory of its own holding the file's bytes (and
    // zeros past them); its read also brings the page into the cache, so
    // the sentinel mapped afterwards over the same page of the file reads
    // nothing more of a cold file.
    if (::mmap(base + last, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) ==
            MAP_FAILED ||
        !pread_exact(fd, base + last, length - last, last) || ::mprotect(base + last, page, PROT_READ) != 0 ||
        !still(fd, stamp)) {
        return nullptr;
    }
    if (::mmap(base + rounded, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(last)) == MAP_FAILED) {
        return nullptr;
    }
    try {
        auto made = std::make_shared<const file_mapping>(base, length, reserved);
        guard.kept = true;
        return made;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void open_file::map_once(std::uint64_t file_end) const noexcept
{
    if (map_tried_.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(mapped_, [&] {
        struct tried_on_exit {
            std::atomic<bool>& flag;
            ~tried_on_exit() { flag.store(true, std::memory_order_release); }
        } mark{map_tried_};
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
            static_cast<std::uint64_t>(status.st_size) < file_end) {
            // A file shorter than its record is left to positioned reads,
            // which report it.
            return;
        }
        const auto length = static_cast<std::size_t>(status.st_size);
        stamp_ = stamp_of(status);
        // A file that changed under the read of its bytes is left to
        // positioned reads too, which read it as it is.
        map_ = length <= file_mapping::mapped_page_bytes ? read_whole(fd_, length, stamp_)
                                                         : map_with_sentinel(fd_, length, stamp_);
    });
}

std::size_t open_file::mapped_bytes() const noexcept
{
    if (!map_tried_.load(std::memory_order_acquire) || map_ == nullptr) {
        return 0;
    }
    return map_->footprint();
}

bool open_file::unchanged() const noexcept
{
    if (!map_tried_.load(std::memory_order_acquire) || map_ == nullptr || map_->dropped()) {
        return true;
    }
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && stamp_of(status) == stamp_;
}

bool open_file::still_at(const std::string& path) const noexcept
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Removed after it was opened: the descriptor serves the file read.
        return true;
    }
    if (identity_ &&
        *identity_ != identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}) {
        return false;
    }
    if (!map_tried_.load(std::memory_order_acquire) || map_ == nullptr || map_->dropped()) {
        return true;
    }
    return stamp_of(status) == stamp_;
}

std::shared_ptr<const file_mapping> open_file::mapping(std::uint64_t file_end) const noexcept
{
    map_once(file_end);
    if (map_ == nullptr || map_->dropped() || file_end > map_->length()) {
        return nullptr;
    }
    return map_;
}

bool open_file::items_mapped(std::span<const guarded_copy_item> items, std::uint64_t file_end) const noexcept
{
    map_once(file_end);
    if (map_ == nullptr || map_->dropped() || file_end > map_->length()) {
        return false;
    }
    const auto length = map_->length();
    for (const auto& item : items) {
        if (item.offset > length || item.bytes > length - item.offset) {
            return false;
        }
    }
    return true;
}

bool open_file::prefetch_mapped(std::span<const guarded_copy_item> items, std::uint64_t file_end) const noexcept
{
    if (!items_mapped(items, file_end)) {
        return false;
    }
    prefetch_items(map_->data(), items);
    return true;
}

open_file::copy_outcome open_file::copy_mapped(std::span<const guarded_copy_item> items,
                                               std::uint64_t file_end) const noexcept
{
    if (!items_mapped(items, file_end)) {
        return copy_outcome::not_mapped;
    }
    if (!copy_guarded(map_->source(), items)) {
        map_->drop();
        return copy_outcome::faulted;
    }
    return copy_outcome::copied;
}

bool open_file::continues_reading(std::uint64_t offset, std::uint64_t bytes) const noexcept
{
    // Reads of a loop's batches run a few at a time on several threads and
    // may arrive a few batches out of order.
    constexpr std::uint64_t slack = std::uint64_t{1} << 20;
    const auto before = last_read_end_.exchange(offset + bytes, std::memory_order_relaxed);
    const bool continued = offset + slack >= before && offset <= before + slack;
    if (!continued) {
        // A new pass (or a reader elsewhere in the file) announces afresh
        // once it reads on: the pages announced before may be gone.
        announced_end_.store(0, std::memory_order_relaxed);
    }
    return continued;
}

std::optional<std::uint64_t> open_file::claim_read_ahead(std::uint64_t from, std::uint64_t end) const noexcept
{
    auto announced = announced_end_.load(std::memory_order_relaxed);
    if (end <= from || announced >= from + (end - from) / 2) {
        return std::nullopt;
    }
    if (!announced_end_.compare_exchange_strong(announced, end, std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return std::max(from, announced);
}

void open_file::announce(std::uint64_t from, std::uint64_t end) const noexcept
{
    // A loop announces the files it reads next before it copies out of
    // them: mapped now, their bytes are faulted in ahead of it.
    map_once(end);
    const auto map = map_;
    if (map != nullptr && map->in_memory()) {
        return;
    }
    if (map == nullptr || map->dropped() || end > map->length() || from >= end) {
        impl::announce_read(fd_, from, end > from ? end - from : 0);
        return;
    }
    constexpr std::uint64_t page = file_mapping::mapped_page_bytes;
    const auto first = from / page * page;
    const auto pages = (end - first + page - 1) / page;
    thread_local std::vector<unsigned char> resident;
    resident.resize(pages);
    if (::mincore(const_cast<std::uint8_t*>(map->data()) + first, end - first, resident.data()) != 0) {
        impl::announce_read(fd_, from, end - from);
        return;
    }
    // Each run of pages the cache lacks is announced as one range.
    for (std::uint64_t p = 0; p < pages;) {
        if ((resident[p] & 1) != 0) {
            ++p;
            continue;
        }
        auto q = p + 1;
        while (q < pages && (resident[q] & 1) == 0) {
            ++q;
        }
        const auto a = std::max(from, first + p * page);
        const auto b = std::min(end, first + q * page);
        impl::populate_in_background(map, map->data() + a, b - a);
        p = q;
    }
}

bool open_file::read_exact(std::span<std::uint8_t> destination, std::uint64_t offset) const noexcept
{
    return pread_exact(fd_, destination.data(), destination.size(), offset);
}

namespace {

// Below this many reads a batch costs less as plain read calls than as a
// ring submission.
constexpr std::size_t ring_batch_threshold = 4;
constexpr unsigned ring_entries = 64;

bool read_each(std::span<const positioned_read> reads) noexcept
{
    for (const auto& read : reads) {
        if (!read.file->read_exact(read.destination, read.offset)) {
            return false;
        }
    }
    return true;
}

// The ring of the calling thread, made on its first batch; stays unmade
// (and every batch takes read calls) where the kernel refuses rings.
class thread_ring {
public:
    thread_ring() : owner_(::getpid())
    {
        // Only this thread submits to and reaps its ring, so the kernel may
        // run completion work when the batch is reaped rather than by
        // interrupting the thread; older kernels take the plain ring.
        ready_ =
            io_uring_queue_init(ring_entries, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) == 0 ||
            io_uring_queue_init(ring_entries, &ring_, 0) == 0;
    }
    ~thread_ring()
    {
        if (ready_) {
            io_uring_queue_exit(&ring_);
        }
    }
    thread_ring(const thread_ring&) = delete;
    thread_ring& operator=(const thread_ring&) = delete;

    [[nodiscard]] bool ready() const noexcept { return ready_; }
    // Made in this process: a forked child shares the mapped ring of its
    // parent, so a ring made before a fork is never used after it.
    [[nodiscard]] bool current() const noexcept { return owner_ == ::getpid(); }

    // Submits up to `ring_entries` reads and reaps all of them; a read the
    // kernel served short is finished with read calls.
    bool run(std::span<const positioned_read> reads) noexcept
    {
        if (io_uring_sq_space_left(&ring_) < reads.size()) {
            // Not expected after every earlier batch was reaped whole; the
            // ring is given up rather than trusted.
            ready_ = false;
            return read_each(reads);
        }
        for (const auto& read : reads) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            io_uring_prep_read(sqe, read.file->descriptor(), read.destination.data(),
                               static_cast<unsigned>(read.destination.size()), read.offset);
            io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(&read - reads.data()));
        }
        int submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(reads.size()));
        while (submitted < 0 && submitted == -EINTR) {
            submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(reads.size()));
        }
        bool ok = submitted == static_cast<int>(reads.size());
        if (!ok) {
            // Reads left queued would go out with the next batch: the ring
            // is given up and this thread reads with read calls from now on.
            ready_ = false;
        }
        for (std::size_t reaped = 0; reaped < static_cast<std::size_t>(std::max(submitted, 0));) {
            io_uring_cqe* cqe = nullptr;
            const int waited = io_uring_wait_cqe(&ring_, &cqe);
            if (waited == -EINTR) {
                continue;
            }
            if (waited < 0) {
                ready_ = false;
                return false;
            }
            const auto& read = reads[io_uring_cqe_get_data64(cqe)];
            const int got = cqe->res;
            io_uring_cqe_seen(&ring_, cqe);
            ++reaped;
            if (got < 0) {
                ok = false;
            } else if (static_cast<std::size_t>(got) < read.destination.size()) {
                ok = ok && read.file->read_exact(read.destination.subspan(static_cast<std::size_t>(got)),
                                                 read.offset + static_cast<std::uint64_t>(got));
            }
        }
        return ok;
    }

private:
    io_uring ring_{};
    pid_t owner_;
    bool ready_ = false;
};

} // namespace

bool read_all(std::span<const positioned_read> reads) noexcept
{
    if (reads.size() < ring_batch_threshold) {
        return read_each(reads);
    }
    thread_local std::unique_ptr<thread_ring> ring;
    if (!ring || !ring->current()) {
        // The inherited ring's mappings and descriptor are this process's
        // own copies: releasing them leaves the parent's ring alone.
        ring.reset();
        ring = std::make_unique<thread_ring>();
    }
    while (!reads.empty()) {
        if (!ring->ready()) {
            return read_each(reads);
        }
        const auto part = reads.first(std::min<std::size_t>(reads.size(), ring_entries));
        if (!ring->run(part)) {
            return false;
        }
        reads = reads.subspan(part.size());
    }
    return true;
}

namespace {

// Starts at 1: a descriptor noted in no round holds 0.
std::atomic<std::uint64_t> check_round{1};

// The few files a thread used last, each checked in some round: a loop
// reads a handful of files (a datafile per column, the next ones ahead)
// over and over, and finds them here without the shared cache's lock, for
// which the threads preparing batches side by side would otherwise queue.
// The list does not keep a file: one the cache let go is closed and
// unmapped when its last reader lets it go, even by a thread that never
// opens a file again.
struct recent_files {
    static constexpr std::size_t slots = 8;
    std::array<std::string, slots> paths;
    std::array<std::weak_ptr<const open_file>, slots> files;
    std::array<std::uint64_t, slots> caches{};
    std::size_t next = 0;

    // A file this thread found at `path` in `cache` in this round, and the
    // cache still holds.
    std::shared_ptr<const open_file> find(std::uint64_t cache, const std::string& path, std::uint64_t round) noexcept
    {
        for (std::size_t i = 0; i < slots; ++i) {
            if (caches[i] != cache || paths[i] != path) {
                continue;
            }
            auto file = files[i].lock();
            if (!file || file->let_go()) {
                files[i].reset();
                continue;
            }
            if (file->checked_in(round)) {
                return file;
            }
        }
        return nullptr;
    }
    void keep(std::uint64_t cache, const std::string& path, std::shared_ptr<const open_file> file)
    {
        for (std::size_t i = 0; i < slots; ++i) {
            if (caches[i] == cache && paths[i] == path) {
                files[i] = file;
                return;
            }
        }
        paths[next].assign(path);
        files[next] = file;
        caches[next] = cache;
        next = (next + 1) % slots;
    }
};

std::atomic<std::uint64_t> cache_serials{0};

recent_files& thread_recent_files()
{
    thread_local recent_files recent;
    return recent;
}

std::optional<open_file::identity> identity_of(int fd) noexcept
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return open_file::identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

} // namespace

void renew_file_checks() noexcept
{
    check_round.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t file_check_round() noexcept
{
    return check_round.load(std::memory_order_acquire);
}

open_file_cache::open_file_cache(std::size_t capacity, std::size_t mapped_budget)
    : capacity_(capacity == 0 ? 1 : capacity)
    , mapped_budget_(mapped_budget)
    , serial_(cache_serials.fetch_add(1, std::memory_order_relaxed) + 1)
{
}

open_file_cache::~open_file_cache()
{
    for (const auto& [path, file] : order_) {
        file->mark_let_go();
    }
}

std::shared_ptr<const open_file> open_file_cache::find_locked(const std::string& path)
{
    const auto found = index_.find(path);
    if (found == index_.end()) {
        return nullptr;
    }
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

std::shared_ptr<const open_file> open_file_cache::open(const std::string& path)
{
    const auto round = check_round.load(std::memory_order_acquire);
    auto& recent = thread_recent_files();
    if (auto found = recent.find(serial_, path, round)) {
        return found;
    }
    auto opened = open_shared(path, round);
    if (opened) {
        recent.keep(serial_, path, opened);
    }
    return opened;
}

std::shared_ptr<const open_file> open_file_cache::open_shared(const std::string& path, std::uint64_t round)
{
    std::shared_ptr<const open_file> stale;
    {
        std::lock_guard lock(mutex_);
        stale = find_locked(path);
    }
    if (stale && stale->checked_in(round)) {
        return stale;
    }
    // The path is looked at outside the lock; a file replaced at its path or
    // written again in place is opened afresh and its entry replaced below.
    if (stale && stale->still_at(path)) {
        stale->note_checked(round);
        return stale;
    }
    // Reads of rows should not each write back an access time; a file this
    // process does not own refuses that, and is opened plainly.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        return nullptr;
    }
    auto opened = std::make_shared<const open_file>(fd, identity_of(fd));
    opened->note_checked(round);
    // Evicted entries are released after the lock is let go, so a
    // descriptor whose last holder is the cache is closed outside it.
    std::list<entry> evicted;
    std::lock_guard lock(mutex_);
    if (auto raced = find_locked(path)) {
        if (raced != stale) {
            evicted.emplace_back(path, std::move(opened));
            return raced;
        }
        // The entry found changed: it gives way to the fresh descriptor,
        // and is released with the evicted ones, outside the lock.
        evicted.emplace_back(path, std::exchange(order_.front().second, opened));
        evicted.back().second->mark_let_go();
        return opened;
    }
    order_.emplace_front(path, opened);
    index_.emplace(path, order_.begin());
    // Files are mapped after they are opened, so the mappings made since
    // the last open are counted at this one.
    std::size_t mapped = 0;
    if (mapped_budget_ != unbounded_mapping) {
        for (const auto& [held_path, file] : order_) {
            mapped += file->mapped_bytes();
        }
    }
    while (order_.size() > capacity_ || (order_.size() > 1 && mapped > mapped_budget_)) {
        mapped -= std::min(mapped, order_.back().second->mapped_bytes());
        index_.erase(order_.back().first);
        order_.back().second->mark_let_go();
        evicted.splice(evicted.end(), order_, std::prev(order_.end()));
    }
    return opened;
}

namespace {

// Whether `path` lies under the directory `root`.
bool lies_under(const std::string& path, const std::string& root) noexcept
{
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
        return false;
    }
    return root.back() == '/' || path[root.size()] == '/';
}

} // namespace

open_file_cache::root_hold& open_file_cache::root_hold::operator=(root_hold&& other) noexcept
{
    if (this != &other) {
        if (cache_ != nullptr) {
            cache_->release_root(root_);
        }
        cache_ = std::exchange(other.cache_, nullptr);
        root_ = std::move(other.root_);
    }
    return *this;
}

open_file_cache::root_hold::~root_hold()
{
    if (cache_ != nullptr) {
        cache_->release_root(root_);
    }
}

open_file_cache::root_hold open_file_cache::hold_root(const std::string& root)
{
    // A root held with and without its final slash is one root.
    auto key = root;
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    if (key.empty()) {
        return {};
    }
    std::lock_guard lock(mutex_);
    ++holds_[key];
    return {this, std::move(key)};
}

void open_file_cache::release_root(const std::string& root) noexcept
{
    // Released after the lock is let go, like evicted entries.
    std::list<entry> released;
    std::lock_guard lock(mutex_);
    const auto held = holds_.find(root);
    if (held == holds_.end() || --held->second > 0) {
        return;
    }
    holds_.erase(held);
    for (auto at = order_.begin(); at != order_.end();) {
        const auto next = std::next(at);
        if (lies_under(at->first, root)) {
            index_.erase(at->first);
            at->second->mark_let_go();
            released.splice(released.end(), order_, at);
        }
        at = next;
    }
}

void open_file_cache::open_all(const std::string& root, std::span<const std::string* const> paths,
                               std::span<std::shared_ptr<const open_file>> opened)
{
    std::string path;
    bool missed = false;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            path.assign(root).append(*paths[i]);
            opened[i] = find_locked(path);
            missed = missed || !opened[i];
        }
    }
    const auto round = check_round.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!opened[i] || opened[i]->checked_in(round)) {
            continue;
        }
        path.assign(root).append(*paths[i]);
        if (opened[i]->still_at(path)) {
            opened[i]->note_checked(round);
        } else {
            opened[i] = nullptr;
            missed = true;
        }
    }
    if (!missed) {
        return;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!opened[i]) {
            opened[i] = open_shared(root + *paths[i], round);
        }
    }
}

std::size_t open_file_cache::size() const
{
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::size_t shared_mapping_budget(std::size_t address_space_limit, std::size_t total_memory) noexcept
{
    if (address_space_limit != open_file_cache::unbounded_mapping) {
        return std::min(address_space_limit / 4, total_memory);
    }
    return total_memory;
}

open_file_cache& shared_open_files()
{
    // Never destroyed: containers let go of their roots from worker threads
    // that may still run while the process exits.
    static auto* const cache =
        new open_file_cache(256, shared_mapping_budget(static_cast<std::size_t>(base::address_space_limit()),
                                                       static_cast<std::size_t>(base::total_memory())));
    return *cache;
}

namespace {

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const open_files_made_at_load = &shared_open_files();

} // namespace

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
