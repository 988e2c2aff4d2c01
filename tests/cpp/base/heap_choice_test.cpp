/*
 * Checks which heap is chosen and how many arenas the system allocator keeps, using tables of
 * cases, then takes and returns real storage through the adapter. The choices get the limit, the
 * environment and the core count as arguments, so their expected values do not depend on the
 * machine. The storage test runs on whichever heap this process has and checks only alignment and
 * a writable last byte.
 */
#include "base/heap_choice.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/mimalloc_allocator.hpp"

namespace {

TEST(heap_choice_test, the_system_heap_serves_under_a_limit_unless_the_environment_reserves_memory)
{
    struct choice_case {
        const char* name;
        bool limited;
        bool environment;
        bool system_heap;
    };
    // All four combinations are listed: only a limit without a reservation from the environment
    // picks the system heap.
    const std::vector<choice_case> cases = {
        {"no limit", false, false, false},
        {"under a limit of the system", true, false, true},
        {"the environment reserves, no limit", false, true, false},
        {"the environment reserves under a limit", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::system_heap_chosen(c.limited, c.environment), c.system_heap);
    }
}

TEST(heap_choice_test, the_system_allocator_keeps_one_arena_per_core_from_2_to_8_and_2_under_a_limit)
{
    struct arena_case {
        long cores;
        bool limited;
        int arenas;
    };
    // The core count is held between 2 and 8, so 1 core gives 2 arenas and 15 give 8. A limit
    // overrides the count: 15 cores then give 2.
    const std::vector<arena_case> cases = {
        {1, false, 2}, {4, false, 4}, {8, false, 8}, {15, false, 8}, {64, false, 8}, {1, true, 2}, {15, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores, limited " << c.limited);
        EXPECT_EQ(base::system_arena_count(c.cores, c.limited), c.arenas);
    }
}

// Whichever heap was chosen, the adapter's storage is aligned as asked and
// goes back to the heap it came from.
TEST(heap_choice_test, the_adapter_allocates_aligned_storage_and_frees_it_on_either_heap)
{
    // Below and at the size from which blocks come from the system heap.
    for (const std::size_t bytes : {std::size_t{1000}, base::adapter_system_block_bytes}) {
        for (const std::size_t alignment : {alignof(std::max_align_t), std::size_t{64}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes aligned to " << alignment);
            void* p = base::adapter_allocate(bytes, alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
            static_cast<std::uint8_t*>(p)[bytes - 1] = 1;
            base::adapter_free(p, bytes, alignment);
        }
    }
    // The typed allocator is given no alignment, so it has to take the 64 bytes from the element
    // type.
    struct alignas(64) wide {
        char bytes[64];
    };
    base::mimalloc_allocator<wide> allocator;
    wide* w = allocator.allocate(3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 64, 0u);
    allocator.deallocate(w, 3);
}

} // namespace
