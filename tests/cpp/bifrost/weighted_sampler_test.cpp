/*
 * Checks the row orders a weighted sampler computes, with and without replacement. Most tests go
 * through order_of, which builds a sampler, computes its order and returns the indices, so a case
 * is a count, a replacement flag, a seed and weights. Fixed seeds make exact comparisons possible,
 * while the tests of shares allow a tolerance. The refusals are checked on construction alone.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bifrost/exceptions.hpp"
#include "bifrost/weighted_sampler.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

icm::vector<double> weights_of(std::initializer_list<double> w)
{
    return icm::vector<double>(w);
}

std::vector<long> order_of(std::int64_t count, bool replace, std::uint32_t seed, icm::vector<double> weights)
{
    bifrost::weighted_sampler sampler(count, replace, seed, std::move(weights));
    auto done = sampler.compute_order();
    // The promise must be ready as soon as compute_order returns; the indices are read only after
    // it has been awaited.
    EXPECT_TRUE(done.is_ready());
    await(std::move(done));
    EXPECT_EQ(static_cast<std::int64_t>(sampler.indices().size()), sampler.size());
    return {sampler.indices().begin(), sampler.indices().end()};
}

TEST(weighted_sampler, refuses_counts_it_cannot_serve)
{
    struct refusal {
        std::int64_t count;
        bool replace;
        std::size_t rows;
        std::string text;
    };
    // A negative count is refused in both modes. The last case also asks for more rows than there
    // are, yet expects the text about the empty list, so that text takes precedence. A count of 0
    // from no weights is accepted, as small_inputs shows.
    const std::vector<refusal> cases = {
        {-1, true, 3, "The number of samples can't be negative, got -1."},
        {-5, false, 3, "The number of samples can't be negative, got -5."},
        {4, false, 3, "Can't draw 4 samples without replacement from 3 rows."},
        {2, true, 0, "Can't draw 2 samples from an empty weight list."},
        {1, false, 0, "Can't draw 1 samples from an empty weight list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(test_support::thrown_text<bifrost::exception>(
                      [&] { bifrost::weighted_sampler(c.count, c.replace, 1, icm::vector<double>(c.rows, 1.0)); }),
                  c.text);
    }
}

TEST(weighted_sampler, small_inputs)
{
    struct small_case {
        const char* label;
        std::int64_t count;
        bool replace;
        std::vector<double> weights;
        std::vector<long> order;
    };
    // These orders hold for any seed, because at most one row can be drawn in each case; that is
    // why they can be written out in full.
    const std::vector<small_case> cases = {
        {"nothing with replacement", 0, true, {1, 2}, {}},
        {"nothing without replacement", 0, false, {1, 2}, {}},
        {"nothing from no weights", 0, true, {}, {}},
        {"one weight, drawn again and again", 4, true, {2.5}, {0, 0, 0, 0}},
        {"one weight, once", 1, false, {2.5}, {0}},
        {"weight 0 never drawn", 6, true, {0, 1}, {1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(order_of(c.count, c.replace, 3, icm::vector<double>(c.weights.begin(), c.weights.end())), c.order);
    }
}

TEST(weighted_sampler, draws_with_replacement_follow_the_weights_and_repeat_for_a_seed)
{
    const auto order = order_of(200000, true, 7, weights_of({1, 2, 3, 4}));
    ASSERT_EQ(order.size(), 200000u);
    std::vector<double> share(4, 0.0);
    for (const auto p : order) {
        share.at(static_cast<std::size_t>(p)) += 1.0 / 200000;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // The weights add up to 10, so row i is expected in (i + 1) / 10 of the draws: 0.1, 0.2,
        // 0.3 and 0.4.
        EXPECT_NEAR(share[i], (i + 1) / 10.0, 0.01) << i;
    }
    // With one seed, the first 1000 draws must not depend on how many are asked for, so the short
    // order equals the start of the long one. Seed 8 must give another order.
    EXPECT_EQ(order_of(1000, true, 7, weights_of({1, 2, 3, 4})),
              std::vector<long>(order.begin(), order.begin() + 1000));
    EXPECT_NE(order_of(1000, true, 8, weights_of({1, 2, 3, 4})),
              std::vector<long>(order.begin(), order.begin() + 1000));
}

TEST(weighted_sampler, without_replacement_gives_a_weighted_permutation_cut_after_count)
{
    // The count equals the number of rows, so each row appears once and the sorted order is 0 to
    // 5.
    const auto all = order_of(6, false, 11, weights_of({0, 1, 0, 2, 3, 4}));
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<long>{0, 1, 2, 3, 4, 5}));
    // Weight 0 gives key 0: after every row of positive weight.
    EXPECT_EQ(std::set<long>(all.end() - 2, all.end()), (std::set<long>{0, 2}));
    // Every key is drawn whatever the count, so a shorter order is a prefix.
    for (std::int64_t count = 0; count <= 6; ++count) {
        SCOPED_TRACE(count);
        EXPECT_EQ(order_of(count, false, 11, weights_of({0, 1, 0, 2, 3, 4})),
                  std::vector<long>(all.begin(), all.begin() + count));
    }
}

TEST(weighted_sampler, heavier_rows_tend_to_come_first)
{
    int heavy_first = 0;
    const int seeds = 4000;
    for (int seed = 0; seed < seeds; ++seed) {
        // Each seed gives one trial: a single row drawn from two, counted when it is row 1, the
        // one of weight 3.
        heavy_first += order_of(1, false, static_cast<std::uint32_t>(seed), weights_of({1, 3}))[0] == 1 ? 1 : 0;
    }
    // P(u1^(1/3) > u0) = 3/4.
    EXPECT_NEAR(heavy_first / double(seeds), 0.75, 0.03);
}

TEST(weighted_sampler, a_weight_that_is_not_a_number_comes_last)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint32_t seed = 0; seed < 50; ++seed) {
        // All four rows are asked for, so the NaN row must appear, and it must be last whatever
        // keys the seed gives the others.
        const auto order = order_of(4, false, seed, weights_of({1, nan, 2, 3}));
        EXPECT_EQ(order.back(), 1);
    }
}

} // namespace
