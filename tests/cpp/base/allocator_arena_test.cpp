#include "base/allocator_arena.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mimalloc.h>

namespace {

constexpr std::size_t segment = std::size_t{32} << 20;

void expect_no_limits()
{
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(resource, &limit), 0);
        ASSERT_EQ(limit.rlim_cur, RLIM_INFINITY) << "the test needs a process without address-space or data limits";
    }
}

// The process's resident anonymous memory, in bytes.
std::size_t resident_anonymous_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
        }
    }
    return 0;
}

TEST(allocator_arena_test, one_segment_per_thread_unless_limited_or_set_by_the_environment)
{
    struct arena_case {
        const char* name;
        std::size_t threads;
        bool limited;
        bool environment;
        std::size_t expected;
    };
    const std::vector<arena_case> cases = {
        {"one thread", 1, false, false, segment},
        {"a machine's pools", 130, false, false, 130 * segment},
        {"no thread", 0, false, false, 0},
        {"under a limit of the system", 130, true, false, 0},
        {"the environment reserves", 130, false, true, 0},
        {"a count whose bytes overflow", std::numeric_limits<std::size_t>::max() / 2, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::allocator_arena_bytes(c.threads, c.limited, c.environment), c.expected);
    }
}

// A thread that starts after the reservation takes its heap out of the
// arena, not out of a segment of its own from the system.
TEST(allocator_arena_test, threads_started_after_the_reservation_allocate_in_the_arena)
{
    expect_no_limits();

    const auto arena = base::reserve_allocator_arena(8);
    ASSERT_GE(arena.bytes, 8 * segment);
    const auto again = base::reserve_allocator_arena(64);
    EXPECT_EQ(again.start, arena.start);
    EXPECT_EQ(again.bytes, arena.bytes);

    constexpr int thread_count = 4;
    std::vector<std::uintptr_t> first(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&first, t] {
            void* p = mi_malloc(64);
            first[static_cast<std::size_t>(t)] = reinterpret_cast<std::uintptr_t>(p);
            mi_free(p);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < thread_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(arena.holds(reinterpret_cast<const void*>(first[static_cast<std::size_t>(t)])));
    }
}

// Small blocks freed after a busy stretch go back to the system: an arena
// whose pages mimalloc took for committed kept every one of them resident.
TEST(allocator_arena_test, blocks_freed_in_the_arena_are_given_back)
{
    expect_no_limits();
    const auto arena = base::reserve_allocator_arena(8);
    ASSERT_GT(arena.bytes, 0U);
    // Given back as soon as a span of a segment empties, rather than a
    // short while later on the thread's next allocations.
    const long delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);

    constexpr std::size_t block = 256;
    constexpr std::size_t blocks = (std::size_t{128} << 20) / block;
    std::size_t busy = 0;
    std::size_t after = 0;
    bool in_arena = true;
    std::thread worker([&] {
        std::vector<void*> held(blocks);
        for (auto& p : held) {
            p = mi_malloc(block);
            static_cast<unsigned char*>(p)[0] = 1;
            static_cast<unsigned char*>(p)[block - 1] = 1;
            in_arena = in_arena && arena.holds(p);
        }
        busy = resident_anonymous_bytes();
        for (void* p : held) {
            mi_free(p);
        }
        mi_collect(false);
        after = resident_anonymous_bytes();
    });
    worker.join();
    mi_option_set(mi_option_decommit_delay, delay);

    EXPECT_TRUE(in_arena);
    ASSERT_GT(busy, after);
    EXPECT_GE(busy - after, (std::size_t{96} << 20)) << "resident while busy " << busy << ", after the frees " << after;
}

} // namespace
