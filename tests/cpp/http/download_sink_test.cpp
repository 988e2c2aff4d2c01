/*
 * Offers chunks to a sink over a fixed block of memory and checks what was stored, when the sink
 * refused and that nothing was written past the block. Filling the block exactly is no overflow;
 * only a byte that does not fit is.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/download_sink.hpp"

namespace {

TEST(download_sink, fills_the_destination_contiguously_and_never_past_its_end)
{
    struct row {
        const char* name;
        std::size_t destination;
        std::vector<std::string> chunks;
        std::string stored;
        // The chunk at which `take` first answers false; -1 when never.
        int stopped_at;
    };
    // In the third case abc leaves room for 2 bytes, so defgh stores de and is refused at index 1;
    // ij is never offered.
    const row table[] = {
        {"several chunks that fit", 10, {"abc", "de", "fgh"}, "abcdefgh", -1},
        {"chunks that fill it exactly", 6, {"abc", "def"}, "abcdef", -1},
        {"a longer body is cut at the end", 5, {"abc", "defgh", "ij"}, "abcde", 1},
        {"a first chunk larger than everything", 2, {"abcdef"}, "ab", 0},
        {"an empty destination takes nothing", 0, {"a"}, "", 0},
        {"empty chunks change nothing", 4, {"", "ab", ""}, "ab", -1},
    };
    constexpr std::size_t guard = 8;
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // The sink is told only of the first part; the guard bytes behind it reveal a write past
        // the end.
        std::vector<std::uint8_t> memory(r.destination + guard, 0xEE);
        http::download_sink sink(std::span<std::uint8_t>(memory.data(), r.destination));
        int stopped_at = -1;
        for (std::size_t i = 0; i < r.chunks.size(); ++i) {
            if (!sink.take(r.chunks[i])) {
                stopped_at = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(stopped_at, r.stopped_at);
        EXPECT_EQ(sink.stored(), r.stored.size());
        EXPECT_EQ(std::string(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(r.stored.size())), r.stored);
        EXPECT_EQ(sink.overflowed(), r.stopped_at >= 0);
        // Starts at the stored size, so unused room inside the destination must be untouched too.
        for (std::size_t i = r.stored.size(); i < memory.size(); ++i) {
            ASSERT_EQ(memory[i], 0xEE) << "byte " << i << " was written";
        }
    }
}

} // namespace
