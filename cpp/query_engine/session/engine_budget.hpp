#pragma once

// The memory the engine may hold and where it spills what does not fit. All
// query databases of the process share one buffer pool, bounded by what the
// process may still use when the first of them is made: a query needing more
// spills to a directory of the engine's own, or fails for memory, instead of
// growing the process until the system's limit ends it.

#include <cstdint>
#include <string>

#include "duckdb/common/shared_ptr.hpp"

namespace duckdb {
class BufferPool;
} // namespace duckdb

namespace query_engine {

// What the budget is drawn from, in bytes; a limit of 0 is none.
struct engine_budget_inputs {
    std::uint64_t address_space_limit = 0;
    std::uint64_t data_limit = 0;
    // The control group's limit, or the machine's memory.
    std::uint64_t total_memory = 0;
    // What the process holds now: its address space, its private writable
    // mappings and its resident set.
    std::uint64_t virtual_size = 0;
    std::uint64_t data_size = 0;
    std::uint64_t resident_size = 0;
};

// Half of the least room left under each limit, and at least
// `least_engine_budget`: the other half is left to what the engine allocates
// outside its pool and to the results converted for the caller.
inline constexpr std::uint64_t least_engine_budget = std::uint64_t{64} << 20;
std::uint64_t engine_memory_budget(const engine_budget_inputs& inputs) noexcept;

// The budget for this process as it is now.
std::uint64_t current_engine_memory_budget() noexcept;

// The process-wide pool, made with the current budget on first use.
duckdb::shared_ptr<duckdb::BufferPool> engine_buffer_pool();

// A new directory name for one database's spilled blocks, under the
// engine's own directory in the system's temporary directory (made on first
// use, private to the process's user; the directories that processes of the
// user left when they ended without removing them are removed then). The
// engine makes the database's directory when it first spills and removes it
// with the database.
std::string next_engine_spill_directory();

// Removes the engine's directory with whatever is left in it: at exit.
void remove_engine_spill_directories() noexcept;

} // namespace query_engine
