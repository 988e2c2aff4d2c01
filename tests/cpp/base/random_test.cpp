/*
 * Checks random strings, bounded integers and the engine behind them. The draws are not seeded
 * here, so the tests rely on sample sizes large enough that a correct generator practically never
 * fails them, and on properties that hold for any draw.
 */
#include "base/random.hpp"

#include <array>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exception.hpp"

namespace {

constexpr std::string_view alphanumeric = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(random_test, random_string_draws_every_character_from_the_alphabet_evenly)
{
    constexpr std::size_t n = 620'000;
    const auto text = base::random_string(n, alphanumeric);
    ASSERT_EQ(text.size(), n);
    // One slot for each byte value, so a character outside the alphabet is counted too and shows
    // up as seen falling short of n.
    std::array<std::size_t, 256> counts{};
    for (unsigned char c : text) {
        ++counts[c];
    }
    std::size_t seen = 0;
    for (char c : alphanumeric) {
        const auto count = counts[static_cast<unsigned char>(c)];
        seen += count;
        // Expected 10000 each; 5 standard deviations is about 500.
        EXPECT_NEAR(static_cast<double>(count), 10000.0, 600.0) << c;
    }
    EXPECT_EQ(seen, n); // nothing outside the alphabet
    EXPECT_EQ(base::random_string(5, "z"), "zzzzz");
    EXPECT_EQ(base::random_string(0, alphanumeric), "");
    EXPECT_THROW(base::random_string(3, ""), base::exception);
}

TEST(random_test, uniform_int_stays_in_its_closed_range)
{
    auto& engine = base::random_engine();
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 10'000; ++i) {
        const auto v = base::uniform_int(engine, 1, 4);
        ASSERT_GE(v, 1u);
        ASSERT_LE(v, 4u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(base::uniform_int(engine, 7, 7), 7u);
    base::uniform_int(engine, 0, ~std::uint64_t{0}); // the full range is allowed
}

TEST(random_test, each_thread_has_its_own_engine)
{
    const auto* here = &base::random_engine();
    const std::mt19937* there = nullptr;
    // The join makes the write to there visible before it is compared. The pointer is compared but
    // not followed, because that thread's engine may have ended with it.
    std::thread([&] { there = &base::random_engine(); }).join();
    EXPECT_NE(here, there);
    EXPECT_EQ(here, &base::random_engine());
}

} // namespace
