#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "storage/local/guarded_copy.hpp"

namespace storage {

class reader;

// The bytes of a whole file, read-only, released when their last holder
// lets them go. They outlive the descriptor they were read through: a reader
// may keep a file's bytes at hand without keeping the file open, so the
// descriptors stay bounded by the cache below however many such readers
// there are. (A view of the whole file, `shared_mapping_view`, keeps its
// file open: those are bounded by a budget of their own.)
//
// A file of at most a page is read into memory whole, which a later cut of
// the file cannot reach. A larger one is a private mapping whose last page
// is an in-memory copy of the file's last page, with that page of the file
// mapped once more right after it as the mapping's sentinel (see
// `guarded_source`): a cut inside the last page leaves the copy's bytes
// whole, and a cut before it takes the sentinel away, which the next copy
// reports. The mapping's pages up to the sentinel are registered with the
// SIGBUS handler (`base::register_survivable_mapping`), so that a read of
// them outside a guarded copy (a scan over a view of the whole file) reads
// zeros where the file was cut, and the mapping reads as damaged from then
// on, instead of ending the process.
class file_mapping {
public:
    // A mapping of `reserved` bytes from `data` (the file's `length` bytes,
    // the rest of its last page and the sentinel's page), unmapped with it.
    file_mapping(const std::uint8_t* data, std::size_t length, std::size_t reserved) noexcept;
    // The file's `length` bytes, held in memory.
    file_mapping(std::unique_ptr<std::uint8_t[]> held, std::size_t length) noexcept
        : data_(held.get())
        , length_(length)
        , held_(std::move(held))
    {
    }
    ~file_mapping();
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t length() const noexcept { return length_; }
    // What the guarded copies copy out of: the bytes and the sentinel, for
    // bytes held in memory their own first byte (which never faults).
    [[nodiscard]] guarded_source source() const noexcept
    {
        return {data_, length_, held_ ? data_ : data_ + reserved_ - mapped_page_bytes, slot_};
    }
    // Whether the bytes are held in memory rather than mapped.
    [[nodiscard]] bool in_memory() const noexcept { return held_ != nullptr; }
    // The slot the mapping is registered in with the SIGBUS handler; -1 when
    // the bytes are held in memory or every slot was taken.
    [[nodiscard]] int survivable_slot() const noexcept { return slot_; }
    // The address space it takes: the bytes held, or the whole mapping.
    [[nodiscard]] std::size_t footprint() const noexcept { return held_ ? length_ : reserved_; }
    // Whether a copy found the file shortened under the mapping: from then
    // on positioned reads serve the file, and report it short.
    [[nodiscard]] bool dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
    void drop() const noexcept { dropped_.store(true, std::memory_order_release); }

    // The page size of the mappings.
    static constexpr std::size_t mapped_page_bytes = 4096;

private:
    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t reserved_ = 0;
    int slot_ = -1;
    std::unique_ptr<std::uint8_t[]> held_;
    mutable std::atomic<bool> dropped_{false};
};

// What a file's status says of its bytes: a change to them (a cut, a write in
// place) changes its size or its times. The kernel gives the first change
// after a status query a time finer than its clock tick (since 6.13, on the
// usual local file systems), so a write right after the bytes were read is
// seen; on older kernels a rewrite of the same size within a tick of the
// read goes unseen.
struct file_stamp {
    std::int64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const file_stamp&) const = default;
};

// One read-only descriptor of a local file, closed when the last holder
// lets it go. Positioned reads do not move a file position, so any number
// of threads read through one descriptor at once.
//
// A file that never changes once written may also be read by copying out of
// its `file_mapping`, made on the first such copy and released with the
// descriptor. The mapping holds a copy of some of the file's bytes (its last
// page, or the whole of a small file): a file written again in place is
// found changed by `unchanged`, and the cache then opens it afresh.
class open_file {
public:
    // The file's identity (device and inode) as the descriptor was opened,
    // which tells the file apart from another one put at its path later.
    struct identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const identity&) const = default;
    };

    explicit open_file(int fd, std::optional<identity> opened = std::nullopt) noexcept : fd_(fd), identity_(opened) {}
    ~open_file();
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    // Fills `destination` from byte `offset` on; false when the file ends
    // before it is full or a read fails.
    [[nodiscard]] bool read_exact(std::span<std::uint8_t> destination, std::uint64_t offset) const noexcept;

    enum class copy_outcome {
        copied,
        // Nothing copied: the file cannot be mapped, is shorter than
        // `file_end`, or an item lies past it; positioned reads serve.
        not_mapped,
        // The file was shortened under the mapping: some items may be
        // uncopied and the mapping is given up, so that positioned reads
        // report the short file from now on.
        faulted,
    };

    // Copies the items (offsets into the file) out of the mapping. The
    // mapping is made on the first call, when the file is at least
    // `file_end` bytes long (the end of the record the caller reads).
    [[nodiscard]] copy_outcome copy_mapped(std::span<const guarded_copy_item> items,
                                           std::uint64_t file_end) const noexcept;

    // Asks the processor for the first lines of each item, mapping the file
    // as `copy_mapped` would; true when the items can be copied out of the
    // mapping (the copy may still find the file shortened). Never faults:
    // a caller asks for the rows of many files before copying any, so that
    // their cache and translation misses overlap.
    [[nodiscard]] bool prefetch_mapped(std::span<const guarded_copy_item> items, std::uint64_t file_end) const noexcept;

    // The file's mapping, made as `copy_mapped` makes it; null when the file
    // cannot be mapped, is shorter than `file_end`, or was found shortened
    // under the mapping. The holder copies out of it with the guarded copies
    // and drops it when one faults.
    [[nodiscard]] std::shared_ptr<const file_mapping> mapping(std::uint64_t file_end) const noexcept;

    [[nodiscard]] int descriptor() const noexcept { return fd_; }
    // The file's status when its mapping's held bytes were read; valid once
    // `mapping` has given a mapping.
    [[nodiscard]] const file_stamp& mapped_stamp() const noexcept { return stamp_; }
    // The address space its mapping takes; 0 before it is mapped or when
    // it cannot be.
    [[nodiscard]] std::size_t mapped_bytes() const noexcept;

    // False when the file's mapping holds bytes read from it and the file's
    // status has changed since they were read: the copy may no longer be
    // the file's. True when nothing is held (a call for nothing then).
    [[nodiscard]] bool unchanged() const noexcept;
    // Whether `path` still names this file as it was read: false when
    // another file was put at the path (renamed over it, or removed and
    // written again), or when the file itself was written again in place
    // under bytes its mapping holds (`unchanged`). A path that names no
    // file any more leaves the descriptor serving the file it opened.
    [[nodiscard]] bool still_at(const std::string& path) const noexcept;
    // Whether the file was found still at its path in check round `round`
    // (see `renew_file_checks`), and the note that it was.
    [[nodiscard]] bool checked_in(std::uint64_t round) const noexcept
    {
        return checked_round_.load(std::memory_order_acquire) == round;
    }
    void note_checked(std::uint64_t round) const noexcept { checked_round_.store(round, std::memory_order_release); }
    // Whether the cache that opened it let it go (evicted it, or gave its
    // entry to a fresh descriptor): whoever keeps it on the side drops it.
    [[nodiscard]] bool let_go() const noexcept { return let_go_.load(std::memory_order_acquire); }
    void mark_let_go() const noexcept { let_go_.store(true, std::memory_order_release); }

    // Whether a read of [offset, offset + bytes) continues the reads of the
    // file before it (within a little, as reads of neighbouring ranges on
    // several threads arrive), which it notes for the next one.
    [[nodiscard]] bool continues_reading(std::uint64_t offset, std::uint64_t bytes) const noexcept;
    // Claims the announcement to the kernel of the bytes up to `end` that no
    // earlier claim covered, when those claims cover less than half of
    // [from, end): the first byte to announce, or nothing (the bytes ahead
    // are announced already, or another thread claimed them).
    [[nodiscard]] std::optional<std::uint64_t> claim_read_ahead(std::uint64_t from, std::uint64_t end) const noexcept;
    // Has bytes [from, end) read into the page cache in the background,
    // those of them the cache does not hold already (asking again for
    // cached pages costs a call for nothing, on every pass of a loop over a
    // warm file): faulted into the file's mapping on the storage pool, in
    // the order asked for, or announced to the kernel where the file cannot
    // be mapped.
    void announce(std::uint64_t from, std::uint64_t end) const noexcept;

private:
    void map_once(std::uint64_t file_end) const noexcept;
    [[nodiscard]] bool items_mapped(std::span<const guarded_copy_item> items, std::uint64_t file_end) const noexcept;

    int fd_;
    std::optional<identity> identity_;
    // The round of checks (see `renew_file_checks`) in which the file was
    // last found at its path; 0 for none.
    mutable std::atomic<std::uint64_t> checked_round_{0};
    mutable std::atomic<bool> let_go_{false};
    mutable std::once_flag mapped_;
    // Set once under `mapped_`, read only after it; `stamp_` is the file's
    // status when the mapping's held bytes were read.
    mutable std::shared_ptr<const file_mapping> map_;
    mutable file_stamp stamp_;
    // Set once `mapped_` has run: later copies skip the once-flag, whose
    // check costs a thread-local lookup per call.
    mutable std::atomic<bool> map_tried_{false};
    // Where the last read ended, and how far reads were announced.
    mutable std::atomic<std::uint64_t> last_read_end_{0};
    mutable std::atomic<std::uint64_t> announced_end_{0};
};

// One positioned read of a batch.
struct positioned_read {
    const open_file* file = nullptr;
    std::span<std::uint8_t> destination;
    std::uint64_t offset = 0;
};

// Fills every destination of the batch (the files stay open meanwhile);
// false when any file ends early or any read fails. Many small reads go to
// the kernel in one submission of a ring the calling thread keeps, one read
// call each where the kernel offers no ring.
[[nodiscard]] bool read_all(std::span<const positioned_read> reads) noexcept;

// Starts a new round of the checks that a cached descriptor still serves the
// file at its path: the first use of each cached file after it looks at
// the path once more (`open_file::still_at`), later uses in the round take
// the descriptor as it is. A round begins whenever a dataset is opened or a
// loop over one starts, so that whatever reads a file afresh reads the file
// now at its path, while the batches of one loop pay no status query each.
void renew_file_checks() noexcept;
// The current round of those checks.
[[nodiscard]] std::uint64_t file_check_round() noexcept;

// A bounded LRU of open descriptors of local files, keyed by full path.
//
// Meant for files that never change once written: a descriptor, once open,
// keeps serving its file even after the path is removed. A hit whose path
// names another file now, or whose file was written again in place under
// bytes its mapping holds, is opened afresh, checked once per round of
// checks (see `renew_file_checks`), so a later reader sees the file as it
// is. Any thread may call it. The hits of a round are found first among the
// few files the calling thread used last, with no lock; the map and the
// order are reached only under the lock, which is never held across a
// system call other than the open of a missing entry's file. An evicted
// descriptor is closed when its last reader lets it go, never under a read;
// a thread's list does not keep it.
//
// Besides the count of descriptors, the address space of the mappings it
// holds is bounded: past `mapped_budget` bytes the least recently used
// entries go, however few they are. A dataset holds the files under its
// root (`hold_root`) while it is open; when the last hold of a root ends,
// the entries under it go, so the files of a closed dataset are neither
// mapped nor open any more (a removed file's space is given back) once
// their last reader lets them go.
class open_file_cache {
public:
    // While alive, keeps the cache's entries under a root from going with
    // the end of the other holds of the root; move-only.
    class root_hold {
    public:
        root_hold() noexcept = default;
        root_hold(open_file_cache* cache, std::string root) noexcept : cache_(cache), root_(std::move(root)) {}
        root_hold(root_hold&& other) noexcept
            : cache_(std::exchange(other.cache_, nullptr))
            , root_(std::move(other.root_))
        {
        }
        root_hold& operator=(root_hold&& other) noexcept;
        root_hold(const root_hold&) = delete;
        root_hold& operator=(const root_hold&) = delete;
        ~root_hold();

    private:
        open_file_cache* cache_ = nullptr;
        std::string root_;
    };

    static constexpr std::size_t unbounded_mapping = ~std::size_t{0};

    explicit open_file_cache(std::size_t capacity, std::size_t mapped_budget = unbounded_mapping);
    // Lets every entry go, so the threads' lists drop them too.
    ~open_file_cache();
    open_file_cache(const open_file_cache&) = delete;
    open_file_cache& operator=(const open_file_cache&) = delete;

    // The descriptor of `path`, opened on first use; null when the file
    // cannot be opened (the caller reports that through its usual path).
    std::shared_ptr<const open_file> open(const std::string& path);

    // The descriptors of `root` + each of `paths` into `opened` (as long as
    // `paths`), as `open` would give them; the hits are found under one
    // taking of the lock, which a read of rows of many files would
    // otherwise take once per file.
    void open_all(const std::string& root, std::span<const std::string* const> paths,
                  std::span<std::shared_ptr<const open_file>> opened);

    // Descriptors held by the cache (readers may hold evicted ones too).
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t mapped_budget() const noexcept { return mapped_budget_; }

    // Holds the entries under `root` (a directory, with or without its
    // final slash) until the hold ends; the end of the last hold of a root
    // lets its entries go. An empty root holds nothing.
    [[nodiscard]] root_hold hold_root(const std::string& root);

private:
    void release_root(const std::string& root) noexcept;

    using entry = std::pair<std::string, std::shared_ptr<const open_file>>;

    std::shared_ptr<const open_file> find_locked(const std::string& path);
    // The descriptor of `path` from the shared map, checked for this round.
    std::shared_ptr<const open_file> open_shared(const std::string& path, std::uint64_t round);

    const std::size_t capacity_;
    const std::size_t mapped_budget_;
    // Tells this cache's entries apart in the threads' lists of the files
    // they used last from those of other caches, alive or gone.
    const std::uint64_t serial_;
    // Every local read takes it, so a fork often finds another thread
    // holding it; the child must still be able to read.
    mutable base::fork_safe_mutex mutex_;
    // Most recently used first.
    std::list<entry> order_;
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
    // The holds of each held root.
    std::unordered_map<std::string, std::size_t> holds_;
};

// The cache every local row read shares: a few hundred descriptors keep the
// datafiles of many open datasets ready while staying far below the
// process's descriptor limit. Its mappings take at most the machine's memory,
// or a quarter of the process's address-space limit where one is set.
open_file_cache& shared_open_files();

// The address space the shared cache's mappings may take given the
// address-space limit (`unbounded_mapping` when none) and the machine's
// memory.
[[nodiscard]] std::size_t shared_mapping_budget(std::size_t address_space_limit, std::size_t total_memory) noexcept;

// The root directory (root form) of a reader of the local file system, or
// empty for any other reader (memory, object stores, caches in front).
std::string local_root_of(const reader& r);

} // namespace storage
