/*
 * Checks that a seed holder starts empty, returns the seed last set and can be cleared again. It
 * then runs two writers, the even thread numbers, against two readers on one shared object.
 */
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bifrost/random.hpp"

namespace {

TEST(random, seed_is_set_and_cleared)
{
    bifrost::random seeds;
    EXPECT_EQ(seeds.seed(), std::nullopt);
    seeds.set_seed(42u);
    EXPECT_EQ(seeds.seed(), 42u);
    seeds.set_seed(std::nullopt);
    EXPECT_EQ(seeds.seed(), std::nullopt);
}

// Readers always see one of the values written, never a torn one.
TEST(random, readers_and_writers_on_many_threads)
{
    bifrost::random seeds;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&seeds, t] {
            for (std::uint32_t i = 0; i < 20000; ++i) {
                if (t % 2 == 0) {
                    // Every third write clears the seed and the others set all 32 bits, so a
                    // half-written value would differ from both states.
                    seeds.set_seed(i % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(0xFFFFFFFFu));
                } else {
                    const auto seen = seeds.seed();
                    ASSERT_TRUE(!seen || *seen == 0xFFFFFFFFu);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

} // namespace
