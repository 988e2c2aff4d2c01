#pragma once

// The memory a query database's engine allocates through. The engine frees
// its blocks when a query ends and, when the query's connection closes, hands
// every page its own allocator holds free back to the system: the next query
// of the same database page-faulted all of them in again, a fault for every
// 4 KiB it wrote (a sixth of a filter query over a million rows). So the
// engine's blocks of a middling size go through a keeper of the database's
// own, which holds the blocks freed for the database's later allocations of
// the same size; every other allocation goes to the engine's allocator.
//
// What is kept is bounded twice: by a cap of each database and by a bound
// over the databases of the process, both set from the memory available
// (see `kept_engine_memory_limits`). When a freed block would pass the cap,
// the sizes the database has used least recently are given back first; a
// block the bound has no room for is given back at once.
//
// Every member may be called from any of the engine threads of the
// database's query at once; the kept blocks are reached only under the
// keeper's lock, which no allocation from the engine's allocator holds (a
// block given back to it may be).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "duckdb/common/unique_ptr.hpp"

namespace duckdb {
class Allocator;
} // namespace duckdb

namespace query_engine {

// The sizes of the blocks a keeper keeps: smaller ones are served as well by
// the engine's allocator, whose small sizes it keeps in its own caches;
// larger ones are rare and would take a large share of the cap each.
inline constexpr std::size_t least_kept_engine_block = std::size_t{16} << 10;
inline constexpr std::size_t most_kept_engine_block = std::size_t{4} << 20;

struct engine_memory_limits {
    // What one database may keep.
    std::size_t database_bytes = 0;
    // What the databases of the process may keep together.
    std::size_t total_bytes = 0;
};

// The limits for `available` bytes of available memory: a cap of 32 MiB
// each and 128 MiB in all, less where memory is short (at most a 128th of
// it in all, and each cap no more than that).
engine_memory_limits kept_engine_memory_limits(std::uint64_t available) noexcept;

// The limits for the memory available now (see base::recent_available_memory).
engine_memory_limits current_kept_engine_memory_limits() noexcept;

// Bytes the keepers of all databases of the process keep now.
std::size_t kept_engine_bytes() noexcept;

class engine_memory {
public:
    // A keeper within `limits`; `total_bytes` bounds what this keeper may
    // add to the process's total.
    explicit engine_memory(engine_memory_limits limits) noexcept;
    engine_memory(const engine_memory&) = delete;
    engine_memory& operator=(const engine_memory&) = delete;
    // Gives every kept block back to the engine's allocator.
    ~engine_memory();

    // A block of `bytes`; null when no memory is left.
    std::uint8_t* allocate(std::size_t bytes) noexcept;
    // Takes back a block of `allocate` (or of `reallocate`) of `bytes`.
    void free(std::uint8_t* block, std::size_t bytes) noexcept;
    // The block's first bytes in a block of `bytes`; null, with the block
    // left as it was, when no memory is left.
    std::uint8_t* reallocate(std::uint8_t* block, std::size_t old_bytes, std::size_t bytes) noexcept;

    // Gives kept blocks back until no more than `limits` allows is kept,
    // and keeps within them from now on.
    void restrict(engine_memory_limits limits) noexcept;

    // Bytes kept now.
    [[nodiscard]] std::size_t kept_bytes() const noexcept;

private:
    struct size_class {
        std::vector<std::uint8_t*> blocks;
        // When a block of this size was last taken or kept.
        std::uint64_t used = 0;
    };
    // Gives blocks back until `room` more bytes fit, the sizes used least
    // recently first, never those of `keep_size`. False when they cannot.
    bool make_room_locked(std::size_t room, std::size_t keep_size) noexcept;

    mutable std::mutex mutex_;
    std::unordered_map<std::size_t, size_class> classes_;
    std::size_t kept_ = 0;
    std::uint64_t clock_ = 0;
    engine_memory_limits limits_;
};

// The options the engine's own allocator runs with: one arena and no
// per-thread caches, so that no thread's first call to it allocates state of
// its own, which it could not survive failing to allocate.
struct engine_allocator_options {
    // The arenas it spreads threads over; 0 when unknown.
    unsigned arenas = 0;
    bool thread_caches = true;
};
engine_allocator_options engine_allocator_options_in_force() noexcept;

// Gives the calling thread a cache of its own in the engine's allocator,
// where one can be made now: the allocator's small blocks are then served
// without a lock. Called by the threads that run a query's engine tasks as
// they start on it; the cache is made only after an allocation of a
// megabyte succeeded, so that a cache it cannot carve out (which the
// allocator would not survive) is not asked for when memory is short.
void use_engine_thread_cache() noexcept;

// An engine allocator over `memory`, which it keeps alive; for the
// configuration a database is made with.
duckdb::unique_ptr<duckdb::Allocator> make_engine_allocator(std::shared_ptr<engine_memory> memory);

} // namespace query_engine
