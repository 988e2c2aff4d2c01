// The keeper of a query database's engine memory: the blocks it keeps for
// later allocations of their size, and the caps that bound what it keeps.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/allocator.hpp"
#include "query_engine/session/engine_budget.hpp"
#include "query_engine/session/engine_memory.hpp"

namespace {

using query_engine::engine_memory;
using query_engine::engine_memory_limits;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A 128th of 64 GiB would be 512 MiB, yet the total stays at 128 MiB, its ceiling. At 8 GiB the
// total is 64 MiB and the database cap is still at its own ceiling of 32 MiB. At 2 GiB the 128th
// is 16 MiB, which is below both ceilings, so both caps take that value. No memory available means
// nothing is kept.
TEST(engine_memory_limits, caps_follow_the_memory_available)
{
    struct row {
        std::uint64_t available;
        engine_memory_limits expected;
    };
    const row rows[] = {
        {std::uint64_t{64} << 30, {32 * MiB, 128 * MiB}},
        {std::uint64_t{16} << 30, {32 * MiB, 128 * MiB}},
        // A 128th of the memory available in all, and each cap no more.
        {std::uint64_t{8} << 30, {32 * MiB, 64 * MiB}},
        {std::uint64_t{2} << 30, {16 * MiB, 16 * MiB}},
        {std::uint64_t{256} << 20, {2 * MiB, 2 * MiB}},
        {0, {0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.available);
        const auto limits = query_engine::kept_engine_memory_limits(r.available);
        EXPECT_EQ(limits.database_bytes, r.expected.database_bytes);
        EXPECT_EQ(limits.total_bytes, r.expected.total_bytes);
    }
}

TEST(engine_memory, a_freed_block_serves_the_next_allocation_of_its_size_only)
{
    // The byte count is shared by every keeper in the process, so the checks below compare against
    // its value at the start instead of zero.
    const auto before = query_engine::kept_engine_bytes();
    engine_memory memory({.database_bytes = 4 * MiB, .total_bytes = 1024 * MiB});
    auto* block = memory.allocate(256 * KiB);
    ASSERT_NE(block, nullptr);
    // The fill leaves a mark: when the block comes back, its last byte must still be 7, so keeping
    // a block neither clears nor overwrites that byte.
    std::memset(block, 7, 256 * KiB);
    memory.free(block, 256 * KiB);
    EXPECT_EQ(memory.kept_bytes(), 256 * KiB);
    EXPECT_EQ(query_engine::kept_engine_bytes(), before + 256 * KiB);
    // Another size is not served by the kept block.
    auto* other = memory.allocate(128 * KiB);
    EXPECT_NE(other, block);
    EXPECT_EQ(memory.kept_bytes(), 256 * KiB);
    auto* again = memory.allocate(256 * KiB);
    EXPECT_EQ(again, block);
    EXPECT_EQ(again[256 * KiB - 1], 7);
    // Handing a kept block out takes it off both counts, since the caller owns it again.
    EXPECT_EQ(memory.kept_bytes(), 0U);
    EXPECT_EQ(query_engine::kept_engine_bytes(), before);
    memory.free(other, 128 * KiB);
    memory.free(again, 256 * KiB);
    // Blocks of different sizes are kept side by side: 128 KiB and 256 KiB make 384 KiB.
    EXPECT_EQ(memory.kept_bytes(), 384 * KiB);
}

TEST(engine_memory, sizes_outside_the_kept_range_are_never_kept)
{
    // The cap is far above the sizes that may be kept, so only the size range can decide the
    // outcome here.
    engine_memory memory({.database_bytes = 64 * MiB, .total_bytes = 1024 * MiB});
    for (const std::size_t bytes :
         {std::size_t{1}, std::size_t{4096}, query_engine::least_kept_engine_block - 1,
          query_engine::most_kept_engine_block + 1, 2 * query_engine::most_kept_engine_block}) {
        SCOPED_TRACE(bytes);
        auto* block = memory.allocate(bytes);
        ASSERT_NE(block, nullptr);
        // Writing the last byte shows that the whole requested size is usable even when the block
        // is one the keeper will not keep.
        block[bytes - 1] = 1;
        memory.free(block, bytes);
        EXPECT_EQ(memory.kept_bytes(), 0U);
    }
    // Both ends of the range belong to it: a block of exactly the least or the most size is kept,
    // where one byte less or more was not.
    for (const std::size_t bytes : {query_engine::least_kept_engine_block, query_engine::most_kept_engine_block}) {
        SCOPED_TRACE(bytes);
        memory.free(memory.allocate(bytes), bytes);
    }
    EXPECT_EQ(memory.kept_bytes(), query_engine::least_kept_engine_block + query_engine::most_kept_engine_block);
}

TEST(engine_memory, past_the_cap_the_sizes_used_least_recently_go_first)
{
    engine_memory memory({.database_bytes = 1 * MiB, .total_bytes = 1024 * MiB});
    // Four blocks of 128 KiB, then two of 256 KiB: the cap is full.
    std::vector<std::uint8_t*> small;
    // All blocks are allocated before any is freed. Freeing in between would let one kept block
    // serve the next request, and there would be too few to fill the cap.
    for (int i = 0; i < 4; ++i) {
        small.push_back(memory.allocate(128 * KiB));
    }
    auto* large_a = memory.allocate(256 * KiB);
    auto* large_b = memory.allocate(256 * KiB);
    // The order of these frees sets which size was used least recently: first the 128 KiB blocks,
    // then the 256 KiB ones.
    for (auto* block : small) {
        memory.free(block, 128 * KiB);
    }
    memory.free(large_a, 256 * KiB);
    memory.free(large_b, 256 * KiB);
    EXPECT_EQ(memory.kept_bytes(), 1 * MiB);
    // A block of a third size needs room: the 128 KiB blocks, used least
    // recently, all go; the 256 KiB ones stay.
    auto* third = memory.allocate(64 * KiB);
    // The cap is full at 1024 KiB, so 64 KiB more needs room. One 128 KiB block would be enough,
    // but a size is dropped whole: 512 KiB go, and 512 + 64 = 576 KiB remain.
    memory.free(third, 64 * KiB);
    EXPECT_EQ(memory.kept_bytes(), 512 * KiB + 64 * KiB);
    // Blocks of one size come back last in, first out, so large_b, freed after large_a, is
    // returned first.
    EXPECT_EQ(memory.allocate(256 * KiB), large_b);
    EXPECT_EQ(memory.allocate(256 * KiB), large_a);
    EXPECT_EQ(memory.allocate(64 * KiB), third);
    EXPECT_EQ(memory.kept_bytes(), 0U);
    // Puts the same 576 KiB back, with the 256 KiB size again older than the 64 KiB one.
    memory.free(large_a, 256 * KiB);
    memory.free(large_b, 256 * KiB);
    memory.free(third, 64 * KiB);
    // A block of a size already filling the cap is given back, not kept in
    // place of one of its own size.
    auto* fourth = memory.allocate(512 * KiB);
    auto* fifth = memory.allocate(512 * KiB);
    auto* sixth = memory.allocate(512 * KiB);
    // The first 512 KiB block pushes out the 256 KiB size and leaves 64 + 512 = 576 KiB. The
    // second pushes out the 64 KiB block and fills the cap at 1024 KiB. The third finds only its
    // own size kept, so it is the one given back.
    memory.free(fourth, 512 * KiB);
    memory.free(fifth, 512 * KiB);
    memory.free(sixth, 512 * KiB);
    EXPECT_EQ(memory.kept_bytes(), 1 * MiB);
}

TEST(engine_memory, the_total_bound_is_shared_and_restrict_gives_back_what_is_over)
{
    const auto before = query_engine::kept_engine_bytes();
    // The total counts what other keepers in the process already hold, so the room of 1536 KiB is
    // added to the starting value.
    const engine_memory_limits limits{.database_bytes = 1 * MiB, .total_bytes = before + 1536 * KiB};
    engine_memory first(limits);
    engine_memory second(limits);
    std::vector<std::uint8_t*> blocks;
    for (int i = 0; i < 16; ++i) {
        blocks.push_back(first.allocate(128 * KiB));
    }
    // Eight blocks of 128 KiB fill the first keeper's own cap of 1 MiB.
    for (int i = 0; i < 8; ++i) {
        first.free(blocks[i], 128 * KiB);
    }
    for (int i = 8; i < 16; ++i) {
        // These blocks were allocated by the first keeper and are freed into the second. The test
        // relies on a block not being tied to the keeper that handed it out.
        second.free(blocks[i], 128 * KiB);
    }
    EXPECT_EQ(first.kept_bytes(), 1 * MiB);
    // The second keeps only what the total leaves it.
    EXPECT_EQ(second.kept_bytes(), 512 * KiB);
    EXPECT_EQ(query_engine::kept_engine_bytes(), before + 1536 * KiB);
    // Two blocks would fit under the new cap of 256 KiB, but the keeper drops whole sizes, and it
    // holds just one size, so nothing is left.
    first.restrict({.database_bytes = 256 * KiB, .total_bytes = limits.total_bytes});
    EXPECT_EQ(first.kept_bytes(), 0U) << "the oldest size goes whole";
    // Limits left at their defaults leave no room for any block, which empties the keeper.
    second.restrict({});
    EXPECT_EQ(second.kept_bytes(), 0U);
    EXPECT_EQ(query_engine::kept_engine_bytes(), before);
}

TEST(engine_memory, reallocation_keeps_the_leading_bytes_across_the_kept_range)
{
    engine_memory memory({.database_bytes = 64 * MiB, .total_bytes = 1024 * MiB});
    struct row {
        std::size_t from;
        std::size_t to;
    };
    // The pairs grow and shrink, and they cross the edge of the kept sizes both ways: 1 KiB to 64
    // KiB moves into them and 8 MiB to 100 bytes ends below them. The contents must survive
    // whichever way the keeper moves them.
    const row rows[] = {
        {1 * KiB, 2 * KiB},  {1 * KiB, 64 * KiB}, {64 * KiB, 256 * KiB}, {256 * KiB, 32 * KiB},
        {64 * KiB, 8 * MiB}, {8 * MiB, 16 * MiB}, {8 * MiB, 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
        auto* block = memory.allocate(r.from);
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < r.from; ++i) {
            // The factor is odd, so the pattern repeats only after 256 bytes and a copy shifted by
            // a few bytes would show. Byte 9, for example, holds 279 - 256 = 23.
            block[i] = static_cast<std::uint8_t>(i * 31);
        }
        auto* moved = memory.reallocate(block, r.from, r.to);
        ASSERT_NE(moved, nullptr);
        // Only the bytes that both sizes have are promised. After 8 MiB to 100 bytes, just the
        // first 100 may be read.
        for (std::size_t i = 0; i < std::min(r.from, r.to); ++i) {
            ASSERT_EQ(moved[i], static_cast<std::uint8_t>(i * 31)) << i;
        }
        // The old pointer is spent after the reallocation, so only the new one is freed, and with
        // the new size, because the size passed in decides where the block is kept.
        memory.free(moved, r.to);
    }
}

TEST(engine_memory, an_engine_allocator_over_it_keeps_its_freed_blocks)
{
    auto memory =
        std::make_shared<engine_memory>(engine_memory_limits{.database_bytes = 4 * MiB, .total_bytes = 1024 * MiB});
    // The test holds on to its own shared pointer so that it can read the counts while the
    // allocator uses the keeper.
    auto allocator = query_engine::make_engine_allocator(memory);
    std::uint8_t* first = nullptr;
    {
        auto data = allocator->Allocate(256 * KiB);
        // The address outlives the block's owner, which frees the block at the end of this scope.
        // It is only compared afterwards and never read through.
        first = data.get();
    }
    EXPECT_EQ(memory->kept_bytes(), 256 * KiB);
    auto again = allocator->Allocate(256 * KiB);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(memory->kept_bytes(), 0U);
}

// Threads of one query allocate and free through the keeper at once; every
// block they hold is theirs alone, and nothing is lost or counted twice.
TEST(engine_memory, threads_allocating_and_freeing_at_once_never_share_a_block)
{
    const auto before = query_engine::kept_engine_bytes();
    {
        engine_memory memory({.database_bytes = 2 * MiB, .total_bytes = 1024 * MiB});
        constexpr int threads = 6;
        constexpr int rounds = 400;
        // The first three sizes can be kept while 4 KiB falls below the range, so kept blocks and
        // plain ones are mixed in every thread.
        const std::size_t sizes[] = {16 * KiB, 64 * KiB, 256 * KiB, 4 * KiB};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop changes it while the threads
            // run.
            workers.emplace_back([&, t] {
                std::vector<std::pair<std::uint8_t*, std::size_t>> held;
                for (int r = 0; r < rounds; ++r) {
                    // Each thread walks the sizes from its own offset: thread 0 starts with 16 KiB
                    // and thread 1 with 64 KiB. Threads 0 and 4 follow the same sequence, so they
                    // compete for the same kept blocks.
                    const auto bytes = sizes[(t + r) % 4];
                    auto* block = memory.allocate(bytes);
                    ASSERT_NE(block, nullptr);
                    std::memset(block, t, bytes);
                    held.emplace_back(block, bytes);
                    // Once a fourth block is held the oldest goes back, so each thread overlaps
                    // the lifetimes of several blocks and frees them in a different rhythm than it
                    // allocates.
                    if (held.size() > 3) {
                        auto [old, old_bytes] = held.front();
                        held.erase(held.begin());
                        // Nobody wrote into a block while this thread held it.
                        for (std::size_t i = 0; i < old_bytes; i += 997) {
                            ASSERT_EQ(old[i], t);
                        }
                        memory.free(old, old_bytes);
                    }
                }
                for (auto [block, bytes] : held) {
                    memory.free(block, bytes);
                }
            });
        }
        // The counts are exact only once all workers have stopped and handed back what they held.
        for (auto& worker : workers) {
            worker.join();
        }
        EXPECT_LE(memory.kept_bytes(), 2 * MiB);
        EXPECT_EQ(query_engine::kept_engine_bytes(), before + memory.kept_bytes());
    }
    // Leaving the scope destroyed the keeper, which must take its kept blocks off the shared
    // count.
    EXPECT_EQ(query_engine::kept_engine_bytes(), before);
}

} // namespace

TEST(engine_allocator_options, one_arena_and_no_thread_caches_are_in_force)
{
    // Both are what keep a thread's first call into the engine's allocator
    // from allocating state of its own, which it could not survive failing
    // to allocate near a memory limit.
    const auto options = query_engine::engine_allocator_options_in_force();
    EXPECT_EQ(options.arenas, 1U);
    EXPECT_FALSE(options.thread_caches);
}

// The control function of the jemalloc built into DuckDB, declared with C linkage so that the name
// matches its symbol. With no new value it only reads a setting.
extern "C" int duckdb_je_mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                                 std::size_t new_size);

TEST(engine_allocator_options, a_thread_asking_for_its_cache_gets_one_and_others_keep_none)
{
    // Reads the cache setting of whichever thread calls it, which is why it runs inside the
    // threads below and not on the test's own.
    const auto cache_enabled = [] {
        bool enabled = true;
        std::size_t size = sizeof(enabled);
        EXPECT_EQ(duckdb_je_mallctl("thread.tcache.enabled", &enabled, &size, nullptr, 0), 0);
        return enabled;
    };
    // Each flag starts as the opposite of what is expected, so a thread that never set it would
    // fail the test.
    bool before = true;
    bool after = false;
    bool other = true;
    std::thread asking([&] {
        before = cache_enabled();
        query_engine::use_engine_thread_cache();
        // The second call must change nothing: asking again leaves the cache on.
        query_engine::use_engine_thread_cache();
        after = cache_enabled();
        // Blocks go through the cache and back.
        auto* block = static_cast<std::uint8_t*>(duckdb::Allocator::DefaultAllocate(nullptr, 64));
        ASSERT_NE(block, nullptr);
        block[63] = 1;
        duckdb::Allocator::DefaultFree(nullptr, block, 64);
    });
    asking.join();
    // A thread started after the first has ended must still find its cache off, so the request
    // applies to the asking thread and not to the process.
    std::thread([&] { other = cache_enabled(); }).join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_FALSE(other);
}

// A limit that is left out does not take part. In the second case the address space leaves 3000 -
// 1000 = 2000 MiB and the memory 16384 - 200 = 16184, so the budget is half of 2000. In the third,
// 2000 - 1200 = 800 gives 400. In the last the size is already past the limit, and the difference
// must count as no room instead of wrapping round to a huge number.
TEST(engine_memory_budget, half_of_the_least_room_left_under_any_limit)
{
    using query_engine::engine_budget_inputs;
    using query_engine::engine_memory_budget;
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // Only the machine's memory: half of what is not resident.
    EXPECT_EQ(engine_memory_budget({.total_memory = 16384 * mib, .resident_size = 384 * mib}), 8000 * mib);
    // The address space left is least.
    EXPECT_EQ(engine_memory_budget({.address_space_limit = 3000 * mib,
                                    .total_memory = 16384 * mib,
                                    .virtual_size = 1000 * mib,
                                    .resident_size = 200 * mib}),
              1000 * mib);
    // The data limit against the private mappings.
    EXPECT_EQ(engine_memory_budget({.data_limit = 2000 * mib,
                                    .total_memory = 16384 * mib,
                                    .data_size = 1200 * mib,
                                    .resident_size = 200 * mib}),
              400 * mib);
    // No room left at all still leaves the engine its least.
    EXPECT_EQ(engine_memory_budget(
                  {.address_space_limit = 1000 * mib, .total_memory = 16384 * mib, .virtual_size = 1500 * mib}),
              query_engine::least_engine_budget);
}

TEST(engine_spill_directories, databases_made_at_once_get_directories_of_their_own_under_one_root)
{
    constexpr int threads = 8;
    constexpr int each = 50;
    // The outer vector has its full size before any thread starts and each thread appends only to
    // its own entry, so no lock is needed.
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&names, t] {
            for (int k = 0; k < each; ++k) {
                names[t].push_back(query_engine::next_engine_spill_directory());
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    std::set<std::string> distinct;
    std::set<std::filesystem::path> roots;
    for (const auto& list : names) {
        for (const auto& name : list) {
            distinct.insert(name);
            roots.insert(std::filesystem::path(name).parent_path());
        }
    }
    // Eight threads with 50 names each must give 400 different names; one name handed out twice
    // would make the set smaller.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * each));
    // Stops the test here if there is no root or more than one, since the next line reads the
    // first entry.
    ASSERT_EQ(roots.size(), 1U);
    const auto root = *roots.begin();
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(root.parent_path(), std::filesystem::temp_directory_path());
    // Not one database's directory is made ahead: the engine makes it when
    // it first spills. The root holds only the file its process keeps locked.
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        held.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(held, std::vector<std::string>{"owner.lock"});
    // Removes the root together with the lock file in it, so the process leaves nothing behind in
    // the temporary directory.
    query_engine::remove_engine_spill_directories();
    EXPECT_FALSE(std::filesystem::exists(root));
}
