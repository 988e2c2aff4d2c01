#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace storage {

// One copy out of a mapped file: `bytes` bytes from byte `offset` of the
// mapping to `destination`.
struct guarded_copy_item {
    std::uint64_t offset = 0;
    std::uint8_t* destination = nullptr;
    std::size_t bytes = 0;
};

// A fault in a mapping raises SIGBUS. The process handler
// (base/bus_fault.hpp), installed with the first guarded copy or mapped
// file, jumps back here only when the faulting thread is inside a guarded
// copy and the faulting address lies in that copy's mapping or its
// sentinel; a fault in a file mapped whole by `base::map_file` reads zeros,
// and any other SIGBUS goes on to the handler that was installed before (or
// to the default action). Calls check, at most once a
// millisecond, that the handler is still the process's: one installed later
// (Python's faulthandler, a sanitizer) is chained to, and ours is put back
// in front of it.
//
// A batch of guarded copies on the calling thread (the copies of one read of
// many files): the handler check is made once, when the batch begins,
// instead of by each copy. Lives on the stack of the thread that copies.
class guarded_copy_batch {
public:
    guarded_copy_batch() noexcept;
    ~guarded_copy_batch();
    guarded_copy_batch(const guarded_copy_batch&) = delete;
    guarded_copy_batch& operator=(const guarded_copy_batch&) = delete;
};

// Asks the processor for the first lines of every item of the mapping (a
// hint only: a prefetch never faults, also past a shortened file's end).
void prefetch_items(const std::uint8_t* map_begin, std::span<const guarded_copy_item> items) noexcept;

// Asks the processor to bring every line of `bytes` bytes at `first` into
// its caches, for a copy of them due soon on this thread (the next block of
// a scan, copied once the consumer is done with this one): the copy then
// runs from the caches while the memory reads overlap with other work. A
// hint only, like `prefetch_items`: a prefetch never faults, so the bytes
// may lie past a shortened file's end or in no mapping at all.
void prefetch_lines(const std::uint8_t* first, std::size_t bytes) noexcept;

// A mapping copied out of by the guarded copies: the file's `length` bytes
// from `begin`, and its sentinel, a readable byte that faults once the file
// ends before its last page. A file's last page is held in memory in its
// mapping (a cut inside it leaves its bytes as they were) and mapped again
// as the sentinel: a shortened file reads as zeros in the page holding its
// new end and faults only past it, so a copy that ends in such a page would
// succeed with bytes the file no longer holds. Each copy reads the sentinel
// after its bytes and fails when it faults.
//
// A mapping registered with the SIGBUS handler (`slot`, -1 for none) reads
// zeros for a page that faulted outside a guarded copy, without a fault for
// the copies after it: a copy fails once the slot reads as damaged, as it
// does when it faults itself.
struct guarded_source {
    const std::uint8_t* begin = nullptr;
    std::size_t length = 0;
    const std::uint8_t* sentinel = nullptr;
    int slot = -1;
};

// Copies every item out of the source (offsets counted from its `begin`;
// the caller keeps every item inside it) and returns true; false when a page
// of the mapping or the sentinel faulted (the file was shortened under it),
// with the items after the fault left uncopied and those before it not to
// be trusted.
[[nodiscard]] bool copy_guarded(const guarded_source& source, std::span<const guarded_copy_item> items) noexcept;

// One copy of a gather: `bytes` bytes from `source`, which lies inside
// mapping `mapping` of the gather's sources, to `destination`.
struct guarded_gather_item {
    const std::uint8_t* source = nullptr;
    std::uint8_t* destination = nullptr;
    std::size_t bytes = 0;
    std::size_t mapping = 0;
};

// Copies every item, each out of its own mapping (the caller keeps every
// item inside it), in one guarded copy with the lines of the items ahead
// asked for as `copy_guarded` asks for them: the rows of a list lie in many
// files, one or two each. Returns the number of items copied: all of them,
// or the index of the item whose page faulted (its file was shortened under
// the mapping), the items from it on left uncopied. The sentinel is read
// once per run of consecutive items out of one mapping, after the run: when
// it faults, the index is that of the run's first item.
[[nodiscard]] std::size_t copy_guarded_gather(std::span<const guarded_source> sources,
                                              std::span<const guarded_gather_item> items) noexcept;

// Listed rows of one width that lie in one mapping, for
// `copy_guarded_rows`: entries [begin, end) of the positions, each at or
// after `first_position` and inside the mapping when counted from `rows`,
// the row at `first_position`.
struct guarded_row_run {
    const std::uint8_t* rows = nullptr;
    std::uint64_t first_position = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t mapping = 0;
};

// Copies row positions[i] of its run to `out + i * row_bytes` for every
// entry of every run, in one guarded copy, one load and one store per row
// of four or eight bytes: the gather of a number column by row list, with
// nothing made per row. Returns the number of runs copied: all of them, or
// the index of the run whose page or sentinel faulted (its file was
// shortened under the mapping), the runs from it on left uncopied or partly
// copied. The sentinel of each run's mapping is read after the run.
[[nodiscard]] std::size_t copy_guarded_rows(std::span<const guarded_source> sources,
                                            std::span<const guarded_row_run> runs,
                                            std::span<const std::uint64_t> positions, std::size_t row_bytes,
                                            std::uint8_t* out) noexcept;

} // namespace storage
