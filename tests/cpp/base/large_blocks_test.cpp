#include "base/large_blocks.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mimalloc_allocator.hpp"

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// Whether any page of [at, at + bytes) is still mapped in this process.
bool any_page_mapped(void* at, std::size_t bytes)
{
    std::vector<unsigned char> resident(bytes / 4096);
    return ::mincore(at, bytes, resident.data()) == 0 || errno != ENOMEM;
}

TEST(large_blocks_test, a_block_takes_whole_large_pages)
{
    struct size_case {
        std::size_t bytes;
        std::size_t mapped;
    };
    const std::vector<size_case> cases = {
        {1, 2 * mib},
        {2 * mib, 2 * mib},
        {2 * mib + 1, 4 * mib},
        {32 * mib, 32 * mib},
        {40 * mib + 123, 42 * mib},
        // No whole number of pages holds it.
        {std::numeric_limits<std::size_t>::max(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        EXPECT_EQ(base::large_block_mapped_bytes(c.bytes), c.mapped);
    }
}

TEST(large_blocks_test, a_block_is_aligned_writable_whole_and_unmapped_when_freed)
{
    for (const std::size_t bytes : {32 * mib, 33 * mib + 5, 40 * mib + 4096}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes");
        auto* block = static_cast<std::uint8_t*>(base::map_large_block(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % base::large_block_page_bytes, 0u);
        const std::size_t mapped = base::large_block_mapped_bytes(bytes);
        // A fresh mapping reads as zeros, and every byte up to its end can be
        // written.
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[mapped - 1], 0);
        std::memset(block, 0xA5, bytes);
        EXPECT_EQ(block[bytes - 1], 0xA5);
        block[mapped - 1] = 1;
        base::unmap_large_block(block, bytes);
        EXPECT_FALSE(any_page_mapped(block, mapped));
    }
}

TEST(large_blocks_test, a_block_the_system_cannot_grant_is_null_and_the_next_one_is_served)
{
    EXPECT_EQ(base::map_large_block(std::size_t{1} << 62), nullptr);
    EXPECT_EQ(base::map_large_block(std::numeric_limits<std::size_t>::max()), nullptr);
    void* next = base::map_large_block(32 * mib);
    ASSERT_NE(next, nullptr);
    base::unmap_large_block(next, 32 * mib);

    // Through the adapter the same lack is a bad_alloc, and the adapter
    // serves the next block. (Under the sanitizers the adapter's large
    // blocks come from their allocator, which stops the process at a size no
    // system could grant instead of failing the allocation.)
    base::mimalloc_allocator<std::uint64_t> allocator;
    if constexpr (!BASE_MIMALLOC_USES_SYSTEM_HEAP) {
        EXPECT_THROW(static_cast<void>(allocator.allocate(std::size_t{1} << 59)), std::bad_alloc);
    }
    const std::size_t count = 5'000'000;
    std::uint64_t* values = allocator.allocate(count);
    ASSERT_NE(values, nullptr);
    values[0] = 7;
    values[count - 1] = 9;
    EXPECT_EQ(values[0] + values[count - 1], 16u);
    allocator.deallocate(values, count);
}

// Blocks mapped and unmapped by several threads at once never overlap: each
// thread finds in its block only what it wrote there.
TEST(large_blocks_test, blocks_of_threads_mapping_at_once_stay_apart)
{
    constexpr int threads = 8;
    constexpr int rounds = 12;
    std::vector<int> faults(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &faults] {
            const std::size_t bytes = 32 * mib + static_cast<std::size_t>(t) * 4096 + 1;
            for (int r = 0; r < rounds; ++r) {
                auto* block = static_cast<std::uint8_t*>(base::map_large_block(bytes));
                if (block == nullptr) {
                    ++faults[t];
                    continue;
                }
                const auto mark = static_cast<std::uint8_t>(t * rounds + r + 1);
                // One byte per small page, and the block's last byte.
                for (std::size_t at = 0; at < bytes; at += 4096) {
                    block[at] = mark;
                }
                block[bytes - 1] = mark;
                std::this_thread::yield();
                for (std::size_t at = 0; at < bytes; at += 4096) {
                    faults[t] += block[at] != mark;
                }
                faults[t] += block[bytes - 1] != mark;
                base::unmap_large_block(block, bytes);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(faults, std::vector<int>(threads, 0));
}

} // namespace
