// How a query's probe budget is shared among the blocks of a clustered
// index, against the shares worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "morvenic/index/clustered/probe_shares.hpp"

namespace {

struct share_case {
    const char* name;
    std::vector<std::uint64_t> candidates;
    std::int64_t budget;
    std::vector<std::uint64_t> shares;
};

TEST(probe_shares, follow_the_candidate_counts_with_one_probe_per_block_at_least)
{
    const share_case cases[] = {
        // 10 × 200 / 201 = 9 rest 191 and 10 × 1 / 201 = 0 rest 10: the one
        // probe left goes to the larger rest, the small block still gets one.
        {"a block of one cluster beside one of 200", {200, 1}, 10, {10, 1}},
        {"equal blocks", {50, 50}, 10, {5, 5}},
        {"proportional", {300, 100}, 20, {15, 5}},
        // 7 over three equal blocks: 2 each, the last probe to the first
        // block of the equal rests.
        {"equal rests go to the lower block", {10, 10, 10}, 7, {3, 2, 2}},
        {"more blocks than probes", {100, 1, 1, 1}, 2, {2, 1, 1, 1}},
        {"a block without candidates gets none", {40, 0, 40}, 8, {4, 0, 4}},
        {"a budget of every candidate probes them all", {3, 5}, 8, {3, 5}},
        {"a budget above every candidate probes them all", {3, 5}, 1000, {3, 5}},
        {"a zero budget probes none", {3, 5}, 0, {0, 0}},
        {"a negative budget probes none", {3, 5}, -2147483648LL, {0, 0}},
        {"no candidates", {0, 0}, 10, {0, 0}},
        {"no blocks", {}, 10, {}},
        {"one block takes the whole budget", {500}, 12, {12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(morvenic::impl::probe_shares(c.candidates, c.budget), c.shares);
    }
}

TEST(probe_shares, never_exceed_a_blocks_candidates_nor_the_budget_beyond_one_per_block)
{
    // Every split of 1..60 candidates over three blocks and every budget
    // below their total: each share within its block, the sum the budget
    // but for the blocks raised to one probe.
    for (std::uint64_t a = 0; a <= 20; ++a) {
        for (std::uint64_t b = 0; b <= 20; ++b) {
            for (std::uint64_t c = 1; c <= 20; ++c) {
                const std::vector<std::uint64_t> candidates{a, b, c};
                for (std::int64_t budget = 1; budget < static_cast<std::int64_t>(a + b + c); ++budget) {
                    const auto shares = morvenic::impl::probe_shares(candidates, budget);
                    std::uint64_t sum = 0;
                    std::uint64_t raised = 0;
                    for (std::size_t i = 0; i < 3; ++i) {
                        ASSERT_LE(shares[i], candidates[i]);
                        ASSERT_EQ(shares[i] == 0, candidates[i] == 0);
                        sum += shares[i];
                        // A share is the floor or ceiling of its exact part,
                        // or one where that part is below one.
                        const auto exact = static_cast<double>(budget) * static_cast<double>(candidates[i]) /
                                           static_cast<double>(a + b + c);
                        ASSERT_LE(static_cast<double>(shares[i]), std::max(1.0, exact + 1.0));
                        ASSERT_GE(static_cast<double>(shares[i]), exact - 1.0);
                        raised += candidates[i] > 0 && exact < 1.0 ? 1 : 0;
                    }
                    ASSERT_GE(sum, static_cast<std::uint64_t>(budget));
                    ASSERT_LE(sum, static_cast<std::uint64_t>(budget) + raised);
                }
            }
        }
    }
}

} // namespace
