#include "storage/local/ordered_reads.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "async/queue.hpp"
#include "base/fork_safe_mutex.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/read_ahead_owner.hpp"

namespace storage::impl {

namespace {

// A read this long that the page cache cannot serve whole waits its turn;
// shorter ones are read at once, where a turn would cost more than it saves.
constexpr std::int64_t ordered_read_bytes = std::int64_t{1} << 20;
// Reads of the disk in flight at once: each task waits for its range to be
// read into the page cache and hands the copy to another task, so that four
// ranges are always queued at the disk; more only split the disk's speed
// between more ranges.
constexpr std::size_t reads_in_flight = 4;
// Ranges read into the page cache whose copies wait for a pool thread or
// run. A task that finds this many copies its range itself before reading
// the next, so that the disk never runs further ahead of the copies than
// this (the cache would otherwise hold a whole column read but not yet
// copied, and drop its oldest pages under memory pressure before their copy).
constexpr std::size_t copies_at_most = 8;
// The kernel reads at most its read-ahead window per request (128 KiB by
// default, more on most disks), so a range is announced in steps of it.
constexpr std::uint64_t announce_step = std::uint64_t{128} << 10;

// The kernel's count of a file's pages in the page cache (cachestat, Linux
// 6.5 and later). It only looks: a read without waiting, the other way to
// learn what is cached, starts the disk reading what it misses, and the
// first looks of many reads at once would then send the disk every file in
// whatever order they ran.
struct cache_range {
    std::uint64_t offset;
    std::uint64_t length;
};
struct cache_counts {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long cachestat_call = 451;
#else
constexpr long cachestat_call = -1;
#endif
std::atomic<bool> cachestat_refused{cachestat_call < 0};

// How many of the pages that bytes [offset, offset + bytes) touch the page
// cache holds and how many they touch; nothing where the kernel cannot say.
struct cached_pages {
    std::uint64_t cached;
    std::uint64_t total;
};
std::optional<cached_pages> count_cached(int fd, std::int64_t offset, std::int64_t bytes) noexcept
{
    if (bytes <= 0 || cachestat_refused.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    constexpr std::uint64_t page = 4096;
    const auto first = static_cast<std::uint64_t>(offset) / page;
    const auto end = (static_cast<std::uint64_t>(offset + bytes) + page - 1) / page;
    cache_range range{first * page, (end - first) * page};
    cache_counts counts{};
    if (::syscall(cachestat_call, fd, &range, &counts, 0) != 0) {
        if (errno == ENOSYS || errno == EPERM) {
            cachestat_refused.store(true, std::memory_order_relaxed);
        }
        return std::nullopt;
    }
    return cached_pages{counts.cached, end - first};
}

// Whether the kernel says the page of the range's first byte is missing
// from the page cache (so that a read without waiting would copy nothing);
// false where it cannot say. A range cached whole is asked about once.
bool first_page_uncached(int fd, std::int64_t offset, std::int64_t bytes) noexcept
{
    const auto whole = count_cached(fd, offset, bytes);
    if (!whole || whole->cached == whole->total) {
        return false;
    }
    if (whole->cached == 0) {
        return true;
    }
    const auto first = count_cached(fd, offset, 1);
    return first && first->cached == 0;
}

// A read-only mapping of a file's range, advised for huge pages, through
// which the range is read into the page cache; unmapped by its holder.
// Mapping and unmapping take the process's mapping lock for writing (and
// unmapping faulted-in pages has every processor that ran one of the
// process's threads flush its TLB): done by the tasks that keep the disk
// busy, between one range and the next, they left the disk idle for as
// long. So a range is mapped when its read is queued and unmapped by its
// copy, as long as fewer than `most_ahead` such mappings exist: each is one
// of the process's mappings, whose number the kernel bounds for the whole
// process, and a read queued past that is mapped when its turn comes.
class range_mapping {
public:
    range_mapping() noexcept = default;
    // Maps bytes [offset, offset + bytes) of the file; an empty mapping
    // where the file cannot be mapped.
    range_mapping(int fd, std::int64_t offset, std::int64_t bytes) noexcept
    {
        live.fetch_add(1, std::memory_order_relaxed);
        map(fd, offset, bytes);
    }
    // The mapping of a read being queued: empty when `most_ahead` mappings
    // exist already. Its place in the count is taken before it is made, so
    // that reads queued on many threads at once stay within the bound.
    static range_mapping ahead(int fd, std::int64_t offset, std::int64_t bytes) noexcept
    {
        range_mapping made;
        if (live.fetch_add(1, std::memory_order_relaxed) >= most_ahead) {
            live.fetch_sub(1, std::memory_order_relaxed);
            return made;
        }
        made.map(fd, offset, bytes);
        return made;
    }
    range_mapping(range_mapping&& other) noexcept
        : address_(std::exchange(other.address_, nullptr))
        , length_(std::exchange(other.length_, 0))
    {
    }
    range_mapping& operator=(range_mapping&& other) noexcept
    {
        range_mapping old(std::move(*this));
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
        return *this;
    }
    range_mapping(const range_mapping&) = delete;
    range_mapping& operator=(const range_mapping&) = delete;
    ~range_mapping()
    {
        if (address_ != nullptr) {
            ::munmap(const_cast<std::uint8_t*>(address_), length_);
            live.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    [[nodiscard]] bool empty() const noexcept { return address_ == nullptr; }

    // Has the kernel read the mapped range into the page cache, and returns
    // once it is there (or the file was found shorter: the read that
    // follows reports that). The kernel's fault path reads a mapping
    // advised for huge pages in folios of 2 MiB, where an announcement or a
    // plain read of a file not yet read fills the cache a page at a time,
    // and a page's allocation and LRU insertion then cost more than its
    // copy. No byte of the mapping is read.
    void fill_cache() const noexcept { populate(address_, length_); }

private:
    // Makes the mapping, its place in the count taken; gives the place back
    // when the file cannot be mapped.
    void map(int fd, std::int64_t offset, std::int64_t bytes) noexcept
    {
        constexpr std::int64_t page = 4096;
        const auto first = offset / page * page;
        const auto length = static_cast<std::size_t>(offset + bytes - first);
        void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
        if (mapped == MAP_FAILED) {
            live.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        ::madvise(mapped, length, MADV_HUGEPAGE);
        address_ = static_cast<const std::uint8_t*>(mapped);
        length_ = length;
    }

    // Mappings of ranges of a megabyte or more: a gigabyte of datafiles of
    // 8 MB is mapped ahead whole, and the disk order takes four at a time.
    static constexpr std::int64_t most_ahead = 128;
    // The mappings that exist. One a forked child inherits and never lets
    // go (its read belongs to the parent) stays counted, as it stays mapped.
    static inline std::atomic<std::int64_t> live{0};

    const std::uint8_t* address_ = nullptr;
    std::size_t length_ = 0;
};

// An open descriptor, closed by its last holder: a read waiting its turn
// holds it.
class open_descriptor {
public:
    explicit open_descriptor(int fd) noexcept : fd_(fd) {}
    open_descriptor(const open_descriptor&) = delete;
    open_descriptor& operator=(const open_descriptor&) = delete;
    ~open_descriptor() { ::close(fd_); }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The part of a read the page cache did not hold. Ends its promise
// cancelled when it is dropped without having run (its pool was cleared).
struct waiting_read {
    std::shared_ptr<const open_descriptor> file;
    std::string key;
    std::uint8_t* out = nullptr;
    std::int64_t bytes = 0;
    std::int64_t offset = 0;
    // The read's place among the reads asked for: the disk serves them in
    // this order.
    std::uint64_t ticket = 0;
    // The pool priority its copy runs at, that of the read.
    std::int32_t priority = 0;
    std::shared_ptr<const void> owner;
    async::handle_base<void> outcome;
    // The mapping through which the range is read into the page cache,
    // let go before the copy.
    range_mapping mapping;
    bool settled = false;

    waiting_read() = default;
    waiting_read(const waiting_read&) = delete;
    waiting_read& operator=(const waiting_read&) = delete;
    ~waiting_read()
    {
        if (!settled) {
            outcome.cancel();
        }
    }

    void run() noexcept
    {
        settled = true;
        mapping = {};
        // The error is handed on once its handler has ended, so that the
        // waiter holds its last reference: the handler's own one goes at the
        // end of the catch, and dropped after the waiter has read the error
        // it would destroy it here through a count no sanitizer sees.
        std::exception_ptr error;
        try {
            read_exactly_at(file->get(), key, out, bytes, offset);
            check_still_within(file->get(), key, offset + bytes);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            outcome.set_exception(std::move(error));
        } else {
            outcome.set_value();
        }
    }
};

// One turn of an order's tasks on the storage pool: it drains the order's
// queue. A task dropped without having run (the pool refused it or is gone)
// ends its turn, so that a later request starts a new one.
template <typename Order>
class drain_task {
public:
    explicit drain_task(Order& order) noexcept : order_(&order) {}
    drain_task(drain_task&& other) noexcept : order_(std::exchange(other.order_, nullptr)) {}
    drain_task& operator=(drain_task&&) = delete;
    ~drain_task()
    {
        if (order_ != nullptr) {
            order_->dropped();
        }
    }
    void operator()() { std::exchange(order_, nullptr)->drain(); }

private:
    Order* order_;
};

template <typename Order>
void submit_drain(Order& order)
{
    try {
        storage_work_queue().submit(drain_task<Order>(order));
    } catch (...) {
        // The task was destroyed uncalled, which ended the turn.
    }
}

// The reads waiting for the disk, taken in the order they were asked for
// (the order of their tickets, not the order their first looks ended) by at
// most `reads_in_flight` tasks on the storage pool. No thread waits for a
// turn: a read that finds every task busy is queued, and the task that frees
// up takes it. Reached from any thread, only under the lock, which is never
// held across a read; a read in a forked child may take it while a thread of
// the parent held it at the fork.
class disk_order {
public:
    // The next read's place in the order; called as reads are asked for.
    std::uint64_t take_ticket() noexcept { return next_ticket_.fetch_add(1, std::memory_order_relaxed); }

    void add(std::unique_ptr<waiting_read> read)
    {
        {
            std::lock_guard lock(mutex_);
            if (const auto pid = ::getpid(); pid != owner_) {
                // A forked child: the tasks counted ran on threads of the
                // parent, which the child lacks, and will never end here.
                // The reads they left belong to the parent's threads too;
                // they are let go unended, since ending them would run the
                // parent's continuations in the child.
                owner_ = pid;
                running_ = 0;
                copies_.store(0, std::memory_order_relaxed);
                for (auto& inherited : waiting_) {
                    static_cast<void>(inherited.second.release());
                }
                waiting_.clear();
            }
            const auto ticket = read->ticket;
            waiting_.emplace(ticket, std::move(read));
            if (running_ == reads_in_flight) {
                return;
            }
            ++running_;
        }
        start_task();
    }

private:
    friend class drain_task<disk_order>;

    void start_task() { submit_drain(*this); }

    void drain() noexcept
    {
        for (;;) {
            std::unique_ptr<waiting_read> read;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    --running_;
                    return;
                }
                read = std::move(waiting_.begin()->second);
                waiting_.erase(waiting_.begin());
            }
            if (read->mapping.empty()) {
                read->mapping = range_mapping(read->file->get(), read->offset, read->bytes);
            }
            if (read->mapping.empty()) {
                announce_read(read->file->get(), static_cast<std::uint64_t>(read->offset),
                              static_cast<std::uint64_t>(read->bytes));
            } else {
                read->mapping.fill_cache();
            }
            copy_elsewhere(std::move(read));
        }
    }

    // Has a pool task copy the read's range, now in the page cache, into its
    // destination, so that this task goes on to the next range at once: a
    // copy takes about as long as the disk takes to read its range (the
    // destination's pages are faulted in by the copy), and done here it
    // would leave the disk a range short for as long. With `copies_at_most`
    // copies under way the range is copied here.
    void copy_elsewhere(std::unique_ptr<waiting_read> read) noexcept
    {
        if (copies_.fetch_add(1, std::memory_order_relaxed) >= copies_at_most) {
            copies_.fetch_sub(1, std::memory_order_relaxed);
            read->run();
            return;
        }
        const auto priority = read->priority;
        try {
            storage_work_queue().submit(copy_task(*this, std::move(read)), priority);
        } catch (...) {
            // The task was destroyed uncalled: the read ended cancelled and
            // its copy is no longer counted.
        }
    }

    // A copy handed to the pool. Dropped uncalled (the pool refused it or
    // was cleared), it ends the read cancelled and stops counting; dropped
    // in a forked child, it lets the parent's read go unended and leaves the
    // child's count alone.
    class copy_task {
    public:
        copy_task(disk_order& order, std::unique_ptr<waiting_read> read) noexcept
            : order_(&order)
            , read_(std::move(read))
        {
        }
        copy_task(copy_task&& other) noexcept
            : order_(std::exchange(other.order_, nullptr))
            , read_(std::move(other.read_))
            , pid_(other.pid_)
        {
        }
        copy_task& operator=(copy_task&&) = delete;
        ~copy_task()
        {
            if (order_ == nullptr) {
                return;
            }
            if (::getpid() != pid_) {
                static_cast<void>(read_.release());
                return;
            }
            read_.reset();
            order_->copies_.fetch_sub(1, std::memory_order_relaxed);
        }
        void operator()()
        {
            read_->run();
            read_.reset();
            std::exchange(order_, nullptr)->copies_.fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        disk_order* order_;
        std::unique_ptr<waiting_read> read_;
        pid_t pid_ = ::getpid();
    };

    void dropped() noexcept
    {
        std::map<std::uint64_t, std::unique_ptr<waiting_read>> cancelled;
        std::lock_guard lock(mutex_);
        // A task a forked child drops was counted by its parent; the
        // child's count started afresh.
        if (::getpid() != owner_) {
            return;
        }
        --running_;
        if (running_ == 0) {
            cancelled.swap(waiting_);
        }
    }

    base::fork_safe_mutex mutex_;
    std::map<std::uint64_t, std::unique_ptr<waiting_read>> waiting_;
    std::size_t running_ = 0;
    // The process whose tasks `running_` counts.
    pid_t owner_ = ::getpid();
    std::atomic<std::uint64_t> next_ticket_{0};
    // Copies handed to the pool that have not ended.
    std::atomic<std::size_t> copies_{0};
};

// Made once and never destroyed: pool threads that outlive the static
// destructors may still end their turn.
disk_order& shared_disk_order()
{
    static auto* order = new disk_order();
    return *order;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const disk_order_made_at_load = &shared_disk_order();

// Ranges of mappings that loops read next, faulted in on the storage pool
// in the order they were asked for by at most `populating_at_once` tasks:
// the loop's copies then find the pages mapped instead of each allocating
// and waiting for them, and the kernel's fault path reads a mapping's file
// in large pages, where a plain announcement fills the cache a page at a
// time. Reached from any thread, only under the lock, which is never held
// across a fault; a loop in a forked child may take it while a thread of
// the parent held it at the fork.
class populate_order {
public:
    void add(std::shared_ptr<const void> keep, const std::uint8_t* begin, std::size_t bytes)
    {
        // Released after the lock is let go.
        std::deque<range> inherited;
        {
            std::lock_guard lock(mutex_);
            if (const auto pid = ::getpid(); pid != owner_) {
                // A forked child: the tasks counted ran on threads of the
                // parent, which the child lacks, and will never end here.
                owner_ = pid;
                running_ = 0;
                inherited.swap(waiting_);
            }
            if (waiting_.size() >= most_waiting) {
                // Only a hint: a loop that gets this far ahead faults the
                // pages in itself.
                return;
            }
            range asked{std::move(keep), begin, bytes, {}, false};
            if (const auto* scope = read_ahead_owner::current()) {
                asked.loop = scope->owner();
                asked.owned = true;
            }
            waiting_.push_back(std::move(asked));
            if (running_ == populating_at_once) {
                return;
            }
            ++running_;
        }
        start_task();
    }

private:
    static constexpr std::size_t populating_at_once = 2;
    static constexpr std::size_t most_waiting = 1024;

    struct range {
        std::shared_ptr<const void> keep;
        const std::uint8_t* begin;
        std::size_t bytes;
        // The loop that asked for the range, when one did: a range whose
        // loop has ended is dropped unread.
        std::weak_ptr<const void> loop;
        bool owned = false;
    };

    friend class drain_task<populate_order>;

    void start_task() { submit_drain(*this); }

    void drain() noexcept
    {
        for (;;) {
            range next;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    --running_;
                    return;
                }
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            if (!next.owned || !next.loop.expired()) {
                populate(next.begin, next.bytes);
            }
        }
    }

    void dropped() noexcept
    {
        std::deque<range> left;
        std::lock_guard lock(mutex_);
        // A task a forked child drops was counted by its parent; the
        // child's count started afresh.
        if (::getpid() != owner_) {
            return;
        }
        --running_;
        if (running_ == 0) {
            left.swap(waiting_);
        }
    }

    base::fork_safe_mutex mutex_;
    std::deque<range> waiting_;
    std::size_t running_ = 0;
    // The process whose tasks `running_` counts.
    pid_t owner_ = ::getpid();
};

populate_order& shared_populate_order()
{
    static auto* order = new populate_order();
    return *order;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const populate_order_made_at_load = &shared_populate_order();

// Whether the kernel faults ranges in on request; older ones are asked to
// read them ahead instead.
std::atomic<bool> populate_refused{false};

} // namespace

void populate(const std::uint8_t* begin, std::size_t bytes) noexcept
{
    constexpr std::uintptr_t page = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const auto length = reinterpret_cast<std::uintptr_t>(begin) + bytes - first;
    auto* address = reinterpret_cast<void*>(first);
    if (bytes == 0) {
        return;
    }
    if (!populate_refused.load(std::memory_order_relaxed)) {
        // A file shortened under the mapping ends the call with an error,
        // never a signal; the copies report it.
        if (::madvise(address, length, MADV_POPULATE_READ) == 0 || errno != EINVAL) {
            return;
        }
        populate_refused.store(true, std::memory_order_relaxed);
    }
    ::madvise(address, length, MADV_WILLNEED);
}

void populate_in_background(std::shared_ptr<const void> keep, const std::uint8_t* begin, std::size_t bytes)
{
    if (bytes != 0) {
        shared_populate_order().add(std::move(keep), begin, bytes);
    }
}

void announce_read(int fd, std::uint64_t offset, std::uint64_t bytes) noexcept
{
    for (std::uint64_t done = 0; done < bytes; done += announce_step) {
        const auto step = std::min(announce_step, bytes - done);
        ::posix_fadvise(fd, static_cast<off_t>(offset + done), static_cast<off_t>(step), POSIX_FADV_WILLNEED);
    }
}

async::promise<void> read_file_into_ordered(std::string full_path, std::string key, std::span<std::uint8_t> destination,
                                            std::int64_t start, std::int64_t end, std::shared_ptr<const void> owner,
                                            std::int32_t priority)
{
    auto [outcome, result] = async::make_promise_handle<void>();
    auto read = std::make_unique<waiting_read>();
    read->key = std::move(key);
    read->out = destination.data();
    read->offset = start;
    read->owner = std::move(owner);
    read->outcome = std::move(outcome);
    read->ticket = shared_disk_order().take_ticket();
    read->priority = priority;
    // Dropped uncalled (the pool was cleared), the task ends the read
    // cancelled through the waiting read's destructor.
    auto first_look = [full_path = std::move(full_path), destination, start, end, read = std::move(read)]() mutable {
        std::exception_ptr error;
        try {
            struct stat st {};
            if (::stat(full_path.c_str(), &st) != 0) {
                throw storage_key_not_found("Key not found:", read->key);
            }
            const int fd = open_range_for_read(full_path, read->key, destination, start, end);
            if (fd < 0) {
                read->settled = true;
                read->outcome.set_value();
                return;
            }
            read->file = std::make_shared<const open_descriptor>(fd);
            const auto n = end - start;
            // A large range whose first page is not cached waits its turn
            // whole, and the disk is told of it only then.
            const auto cached = n >= ordered_read_bytes && first_page_uncached(fd, start, n)
                                    ? 0
                                    : read_cached_prefix(fd, destination.data(), n, start);
            read->out += cached;
            read->offset += cached;
            read->bytes = n - cached;
            if (read->bytes == 0 || read->bytes < ordered_read_bytes) {
                read->run();
                return;
            }
            read->mapping = range_mapping::ahead(fd, read->offset, read->bytes);
            shared_disk_order().add(std::move(read));
        } catch (...) {
            error = std::current_exception();
        }
        // Handed on after the handler, as in a waiting read's run.
        if (error) {
            read->settled = true;
            read->outcome.set_exception(std::move(error));
        }
    };
    storage_work_queue().submit(std::move(first_look), priority);
    return std::move(result);
}

} // namespace storage::impl
