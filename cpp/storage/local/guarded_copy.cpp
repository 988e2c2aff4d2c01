#include "storage/local/guarded_copy.hpp"

#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "base/bus_fault.hpp"

namespace storage {

namespace {

// The guarded copy the calling thread is in, if any.
struct copy_guard {
    sigjmp_buf jump;
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    volatile std::sig_atomic_t active = 0;
    // The item a gather is copying, for the caller once the jump came back.
    volatile std::size_t item = 0;
};

thread_local copy_guard guard;

// The jump back leaves the handler without restoring the signal mask (the
// jump saves none: a mask saved per copy would cost a system call each).
// Ours is installed not to block SIGBUS while it runs, but whoever delivers
// the signal may block it anyway (ThreadSanitizer's interceptor runs ours
// from a handler of its own that does): a SIGBUS left blocked would make the
// thread's next fault end the process. Called on the rare path after a fault
// only.
void unblock_after_jump() noexcept
{
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

// Asked first by the process's SIGBUS handler: jumps back into the copy
// when the faulting thread is inside a guarded copy and the faulting address
// lies in that copy's mapping or its sentinel.
void jump_if_guarded(const siginfo_t* info) noexcept
{
    auto& own = guard;
    if (own.active != 0 && info != nullptr) {
        const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
        if (address >= own.begin && address < own.end) {
            own.active = 0;
            siglongjmp(own.jump, 1);
        }
    }
}

// Puts the process's handler in front, with the jump back as its hook.
void ensure_handler() noexcept
{
    base::ensure_bus_fault_handler(&jump_if_guarded);
}

// Open batches of this thread: their copies skip the handler check, made
// once when the outermost batch began.
thread_local int open_batches = 0;

// Scattered rows of a large mapping are mostly neither in the processor's
// caches nor in its address translation buffer, and a copy of one row waits
// for both before the next begins. Asking for the lines of the items ahead
// while copying the current one keeps many of those misses in flight at
// once. A prefetch never faults, so pages past a shortened file's end are
// harmless to ask for. Only the first lines of a long item are asked for:
// the processor streams the rest of it once the copy begins.
constexpr std::size_t cache_line_bytes = 64;
constexpr std::size_t prefetched_per_item = 4096;
constexpr std::size_t prefetch_window_bytes = 16384;

void prefetch_item(const std::uint8_t* map_begin, const guarded_copy_item& item) noexcept
{
    const auto* first = map_begin + item.offset;
    const auto bytes = std::min(item.bytes, prefetched_per_item);
    for (std::size_t at = 0; at < bytes; at += cache_line_bytes) {
        __builtin_prefetch(first + at, 0, 0);
    }
}

void copy_prefetched(const std::uint8_t* map_begin, std::span<const guarded_copy_item> items) noexcept
{
    std::size_t ahead = 0;
    std::size_t ahead_bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        while (ahead < items.size() && ahead_bytes < prefetch_window_bytes) {
            prefetch_item(map_begin, items[ahead]);
            ahead_bytes += std::min(items[ahead].bytes, prefetched_per_item);
            ++ahead;
        }
        const auto& item = items[i];
        std::memcpy(item.destination, map_begin + item.offset, item.bytes);
        ahead_bytes -= std::min(item.bytes, prefetched_per_item);
    }
}

void prefetch_gathered(const guarded_gather_item& item) noexcept
{
    const auto bytes = std::min(item.bytes, prefetched_per_item);
    for (std::size_t at = 0; at < bytes; at += cache_line_bytes) {
        __builtin_prefetch(item.source + at, 0, 0);
    }
}

// A scattered read of a number column copies one row per item: its size
// is copied with one load and one store instead of a call.
inline void copy_item_bytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t bytes) noexcept
{
    switch (bytes) {
    case 4: std::memcpy(destination, source, 4); break;
    case 8: std::memcpy(destination, source, 8); break;
    default: std::memcpy(destination, source, bytes); break;
    }
}

// The end of the addresses whose fault a copy out of `source` jumps back
// from: its bytes and its sentinel, which lies inside or just past them.
inline const std::uint8_t* guarded_end(const guarded_source& source) noexcept
{
    const auto* end = source.begin + source.length;
    return source.sentinel >= end ? source.sentinel + 1 : end;
}

// Reads the sentinel after every byte copied before it: the fence keeps the
// compiler from moving the copy's loads past it, and the processor keeps
// loads in order. A cut that zeroed bytes the copy read has taken the
// sentinel's page from the mapping by then, so the read faults.
inline void read_sentinel(const std::uint8_t* sentinel) noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    (void)*static_cast<const volatile std::uint8_t*>(sentinel);
}

// One step of a copy from several mappings: the guard names the step and
// its mapping before it is armed, so that the handler jumps back only for a
// fault inside the mapping this step copies from.
template <typename Copy>
inline void guarded_step(copy_guard& own, std::size_t step, const guarded_source& source, Copy&& copy) noexcept
{
    own.item = step;
    own.begin = source.begin;
    own.end = guarded_end(source);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    own.active = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    own.active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whether a page of the source's mapping read zeros since it was
// registered: asked after the sentinel, so that the bytes copied before are
// in doubt when it answers yes.
inline bool damaged(const guarded_source& source) noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return base::survivable_mapping_damaged(source.slot);
}

// Kept out of the function that sets the jump, so that nothing it keeps in
// registers is live across the jump back. The items copied: all, or the
// first of the run whose mapping reads as damaged.
[[gnu::noinline]] std::size_t copy_gathered(copy_guard& own, std::span<const guarded_source> sources,
                                            std::span<const guarded_gather_item> items) noexcept
{
    std::size_t ahead = 0;
    std::size_t ahead_bytes = 0;
    // The first item of the run of items out of the current mapping.
    std::size_t run_first = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        while (ahead < items.size() && ahead_bytes < prefetch_window_bytes) {
            prefetch_gathered(items[ahead]);
            ahead_bytes += std::min(items[ahead].bytes, prefetched_per_item);
            ++ahead;
        }
        const auto& item = items[i];
        const auto& source = sources[item.mapping];
        const bool run_ends = i + 1 == items.size() || items[i + 1].mapping != item.mapping;
        guarded_step(own, i, source, [&] {
            copy_item_bytes(item.destination, item.source, item.bytes);
            if (run_ends) {
                // Every item of the run is in doubt when the sentinel faults.
                own.item = run_first;
                read_sentinel(source.sentinel);
            }
        });
        if (run_ends) {
            if (damaged(source)) {
                return run_first;
            }
            run_first = i + 1;
        }
        ahead_bytes -= std::min(item.bytes, prefetched_per_item);
    }
    return items.size();
}

// Rows ahead of the one copied whose lines are asked for: far enough that
// the lines arrive before their rows' turn, near enough that a run of rows
// close together asks for few lines twice.
constexpr std::size_t rows_prefetched_ahead = 16;

template <std::size_t Width>
void copy_run_rows(const guarded_row_run& run, const std::uint64_t* positions, std::size_t row_bytes,
                   std::uint8_t* out) noexcept
{
    const std::size_t width = Width != 0 ? Width : row_bytes;
    const auto* rows = run.rows;
    const auto first = run.first_position;
    const auto prefetch_end = run.end > rows_prefetched_ahead ? run.end - rows_prefetched_ahead : 0;
    std::size_t i = run.begin;
    for (; i < prefetch_end; ++i) {
        __builtin_prefetch(rows + (positions[i + rows_prefetched_ahead] - first) * width, 0, 0);
        std::memcpy(out + i * width, rows + (positions[i] - first) * width, width);
    }
    for (; i < run.end; ++i) {
        std::memcpy(out + i * width, rows + (positions[i] - first) * width, width);
    }
}

// Kept out of the function that sets the jump, as `copy_gathered` is. The
// runs copied: all, or the first whose mapping reads as damaged.
[[gnu::noinline]] std::size_t copy_rows(copy_guard& own, std::span<const guarded_source> sources,
                                        std::span<const guarded_row_run> runs, const std::uint64_t* positions,
                                        std::size_t row_bytes, std::uint8_t* out) noexcept
{
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto& run = runs[r];
        const auto& source = sources[run.mapping];
        guarded_step(own, r, source, [&] {
            switch (row_bytes) {
            case 4: copy_run_rows<4>(run, positions, row_bytes, out); break;
            case 8: copy_run_rows<8>(run, positions, row_bytes, out); break;
            default: copy_run_rows<0>(run, positions, row_bytes, out); break;
            }
            read_sentinel(source.sentinel);
        });
        if (damaged(source)) {
            return r;
        }
    }
    return runs.size();
}

} // namespace

void prefetch_items(const std::uint8_t* map_begin, std::span<const guarded_copy_item> items) noexcept
{
    for (const auto& item : items) {
        prefetch_item(map_begin, item);
    }
}

void prefetch_lines(const std::uint8_t* first, std::size_t bytes) noexcept
{
    // The bytes are read again soon and by this core: kept in its own cache
    // levels, not marked for early eviction as the copy's own look-ahead is.
    const auto start = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t{cache_line_bytes - 1};
    const auto end = reinterpret_cast<std::uintptr_t>(first) + bytes;
    for (auto at = start; at < end; at += cache_line_bytes) {
        __builtin_prefetch(reinterpret_cast<const void*>(at), 0, 2);
    }
}

guarded_copy_batch::guarded_copy_batch() noexcept
{
    if (open_batches == 0) {
        ensure_handler();
    }
    ++open_batches;
}

guarded_copy_batch::~guarded_copy_batch()
{
    --open_batches;
}

bool copy_guarded(const guarded_source& source, std::span<const guarded_copy_item> items) noexcept
{
    if (open_batches == 0) {
        ensure_handler();
    }
    auto& own = guard;
    own.begin = source.begin;
    own.end = guarded_end(source);
    if (sigsetjmp(own.jump, 0) != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unblock_after_jump();
        return false;
    }
    own.active = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy_prefetched(source.begin, items);
    read_sentinel(source.sentinel);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    own.active = 0;
    return !damaged(source);
}

namespace {

// Sets the jump for a copy in steps from several mappings and runs it: the
// step a fault stopped at, or what `copy` returns, its count of steps, once
// all were copied. `copy` calls one of the copies above, which are kept out
// of this frame; nothing of this frame but the guard is read after a jump.
template <typename Copy>
std::size_t copy_guarded_steps(Copy&& copy) noexcept
{
    if (open_batches == 0) {
        ensure_handler();
    }
    auto& own = guard;
    own.item = 0;
    if (sigsetjmp(own.jump, 0) != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unblock_after_jump();
        return own.item;
    }
    return copy(own);
}

} // namespace

std::size_t copy_guarded_gather(std::span<const guarded_source> sources,
                                std::span<const guarded_gather_item> items) noexcept
{
    return copy_guarded_steps([&](copy_guard& own) { return copy_gathered(own, sources, items); });
}

std::size_t copy_guarded_rows(std::span<const guarded_source> sources, std::span<const guarded_row_run> runs,
                              std::span<const std::uint64_t> positions, std::size_t row_bytes,
                              std::uint8_t* out) noexcept
{
    return copy_guarded_steps(
        [&](copy_guard& own) { return copy_rows(own, sources, runs, positions.data(), row_bytes, out); });
}

} // namespace storage
