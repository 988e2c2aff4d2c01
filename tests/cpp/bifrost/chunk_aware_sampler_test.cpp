// Chunk-aware sampling: rows drawn or ordered in groups of whole chunks by
// tasks on a background pool, joined on the main queue.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "bifrost/chunk_aware_weighted_sampler.hpp"
#include "bifrost/chunk_group_tasks.hpp"
#include "bifrost/exceptions.hpp"
#include "prefetch_support.hpp"
#include "support/await_promise.hpp"

namespace bifrost_test {
namespace {

using test_support::await;

using chunk_aware_sampling = with_main_queue;

// Chunks of `size` rows each, `count` of them.
icm::vector<long> even_chunks(long count, long size)
{
    // Each end is exclusive and counts rows from the start of the data, so 3 chunks of 10 rows
    // give {10, 20, 30}. A count of 0 gives no boundaries at all.
    icm::vector<long> ends;
    for (long c = 1; c <= count; ++c) {
        ends.push_back(c * size);
    }
    return ends;
}

// Copies taken out of a sampler, so a test can still compare them after the sampler itself is
// gone.
struct sampled {
    std::vector<long> order;
    std::vector<double> chunk_weights;
};

// Runs one sampler from construction to result and blocks until its order is ready. The weights
// come by value: a test that samples again with the same weights passes a copy, the others move
// theirs in.
sampled sample(std::int64_t count, bool replace, std::uint32_t seed, icm::vector<double> weights,
               icm::vector<long> ends, std::int64_t group_rows, async::queue workers)
{
    bifrost::chunk_aware_weighted_sampler sampler(count, replace, seed, std::move(weights), std::move(ends), group_rows,
                                                  std::move(workers));
    // The order is computed by tasks on `workers`, so the indices and chunk weights are read only
    // after this wait. A failed computation surfaces here too.
    await(sampler.compute_order());
    return {{sampler.indices().begin(), sampler.indices().end()},
            {sampler.chunk_weights().begin(), sampler.chunk_weights().end()}};
}

// The chunk (of `size` rows) of each position.
std::vector<long> chunks_of(const std::vector<long>& order, long size)
{
    std::vector<long> chunks;
    for (const auto row : order) {
        // Integer division fits only chunks of equal size: with `size` 10, row 27 lies in chunk 2.
        chunks.push_back(row / size);
    }
    return chunks;
}

void expect_shares(const std::vector<double>& got, const std::vector<double>& expected)
{
    // A fatal assertion leaves this helper at once, so the loop never indexes past the shorter
    // list. The calling test still goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
        EXPECT_NEAR(got[c], expected[c], 1e-12) << "chunk " << c;
    }
}

// A part holds the item count divided by the workers, rounded up, and the last part takes what is
// left. 10 items over 4 workers give parts of 3, 3, 3 and 1, while 9 items need only three parts
// and leave a worker idle. No items or no workers give no parts.
TEST(chunk_group_parts, split_the_items_over_the_workers)
{
    using parts = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct split_case {
        std::int64_t n;
        std::int32_t workers;
        parts expected;
    };
    const std::vector<split_case> cases = {
        {0, 4, {}},
        {1, 4, {{0, 1}}},
        {3, 4, {{0, 1}, {1, 2}, {2, 3}}},
        {8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {5, 1, {{0, 5}}},
        {5, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " over " + std::to_string(c.workers));
        EXPECT_EQ(bifrost::impl::split_parts(c.n, c.workers), c.expected);
    }
}

// Both calls get a default-constructed queue. The error has to arrive through the returned
// promise: thrown directly, it would escape before `failure_text` is entered.
TEST(chunk_group_parts, a_pool_without_workers_fails_instead_of_answering_nothing)
{
    bifrost::impl::group_rows group;
    group.weights = {1.0, 2.0};
    group.rows = {0, 1};
    EXPECT_EQ(test_support::failure_text<bifrost::no_worker_threads>(bifrost::impl::order_group({}, 1, group)),
              "There are no worker threads to sample on.");
    EXPECT_EQ(test_support::failure_text<bifrost::no_worker_threads>(bifrost::impl::draw_group({}, 1, group, 3)),
              "There are no worker threads to sample on.");
}

TEST_F(chunk_aware_sampling, merged_parts_keep_the_largest_key_first)
{
    // Row `heavy` weighs so much that its key is about 1: first whichever
    // part it falls in. Rows of weight 0 come last.
    const async::queue workers = async::bg_queue(4);
    // Split over 4 workers, 20 rows make parts of 5, and these positions put the heavy row once in
    // each: 0 in the first, 7 in the second, 13 in the third, 19 in the fourth.
    for (const long heavy : {0L, 7L, 13L, 19L}) {
        SCOPED_TRACE(heavy);
        bifrost::impl::group_rows group;
        for (long i = 0; i < 20; ++i) {
            // Positions 4, 9, 14 and 19 get weight 0, one in each part, so the merge has to gather
            // them at the end from all parts. The heavy row takes precedence when it falls on one
            // of them.
            group.weights.push_back(i == heavy ? 1e12 : (i % 5 == 4 ? 0.0 : 1.0));
            // Row numbers start at 100 to differ from positions in the group, so an order that
            // returned positions would fail.
            group.rows.push_back(100 + i);
        }
        const auto order = await(bifrost::impl::order_group(workers, 5, group));
        ASSERT_EQ(order.size(), 20u);
        EXPECT_EQ(order.front(), 100 + heavy);
        // Compared as a set, because nothing fixes the order among rows of weight 0.
        std::set<long> zero_rows(order.end() - 4, order.end());
        // With the heavy row at 19 only three rows of weight 0 remain, and the last four positions
        // then include a row of weight 1.
        if (heavy % 5 != 4) {
            EXPECT_EQ(zero_rows, (std::set<long>{104, 109, 114, 119}));
        }
        // 20 distinct values in a list of 20: the merge neither dropped nor repeated a row.
        EXPECT_EQ(std::set<long>(order.begin(), order.end()).size(), 20u);
    }
}

TEST_F(chunk_aware_sampling, draws_of_a_group_repeat_for_a_seed_and_a_pool_size)
{
    bifrost::impl::group_rows group;
    for (long i = 0; i < 50; ++i) {
        group.weights.push_back(i % 2 == 0 ? 0.0 : 1.0);
        group.rows.push_back(i);
    }
    const async::queue two = async::bg_queue(2);
    const async::queue three = async::bg_queue(3);
    const auto drawn = await(bifrost::impl::draw_group(two, 9, group, 30));
    ASSERT_EQ(drawn.size(), 30u);
    for (const auto row : drawn) {
        EXPECT_EQ(row % 2, 1) << "a row of weight 0 was drawn";
    }
    EXPECT_EQ(await(bifrost::impl::draw_group(two, 9, group, 30)), drawn);
    // The pool size takes part in the result as much as the seed does, so a stored order can be
    // reproduced only with the same number of workers.
    EXPECT_NE(await(bifrost::impl::draw_group(three, 9, group, 30)), drawn);
    EXPECT_TRUE(await(bifrost::impl::draw_group(two, 9, group, 0)).empty());
}

// These checks run in the constructor, before any task is started, so nothing is awaited here.
// Each message is compared in full, including the chunk number and the counts in it.
TEST(chunk_aware_sampler, refuses_inputs_it_cannot_serve)
{
    struct refusal {
        const char* label;
        std::int64_t count;
        bool replace;
        std::size_t rows;
        std::vector<long> ends;
        std::int64_t group_rows;
        std::string text;
    };
    // Every case but the intended fault is kept valid, so the expected message can't be hidden by
    // another check. In the last case the chunks end at row 8 although 10 rows have weights: the
    // limit without replacement is the rows the chunks cover, not the number of weights.
    const std::vector<refusal> cases = {
        {"negative count", -1, true, 10, {10}, 4, "The number of samples can't be negative, got -1."},
        {"no chunk boundaries", 3, true, 10, {}, 4, "Chunk-aware sampling needs at least one chunk boundary."},
        {"group of no rows",
         3,
         true,
         10,
         {10},
         0,
         "The group size of chunk-aware sampling must be at least 1 row, got 0."},
        {"decreasing ends", 3, false, 10, {6, 4, 10}, 4, "Chunk boundaries must not decrease: chunk 1 ends at 4."},
        {"negative first end", 3, false, 10, {-1, 10}, 4, "Chunk boundaries must not decrease: chunk 0 ends at -1."},
        {"end beyond the weights", 3, true, 10, {5, 12}, 4, "Chunk 1 ends at row 12, beyond the 10 weighted rows."},
        {"more samples than rows",
         11,
         false,
         10,
         {5, 10},
         4,
         "Can't draw 11 samples without replacement from 10 rows."},
        {"more samples than the chunks hold",
         9,
         false,
         10,
         {5, 8},
         4,
         "Can't draw 9 samples without replacement from 8 rows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test_support::thrown_text<bifrost::exception>([&] {
                      bifrost::chunk_aware_weighted_sampler(c.count, c.replace, 1, icm::vector<double>(c.rows, 1.0),
                                                            icm::vector<long>(c.ends.begin(), c.ends.end()),
                                                            c.group_rows, async::bg_queue(2));
                  }),
                  c.text);
    }
    // Asking for nothing needs no group size.
    EXPECT_NO_THROW(
        bifrost::chunk_aware_weighted_sampler(0, true, 1, icm::vector<double>(4, 1.0), {4}, 0, async::bg_queue(1)));
}

TEST_F(chunk_aware_sampling, without_replacement_every_row_comes_once_in_groups_of_whole_chunks)
{
    const async::queue workers = async::bg_queue(4);
    struct grouping {
        std::int64_t group_rows;
        // Positions at which a new group begins.
        std::vector<std::size_t> group_starts;
    };
    // Ten chunks of ten rows: groups of 1, 3 (the last one of 1) and 10 chunks.
    for (const auto& g :
         std::vector<grouping>{{10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}}, {25, {0, 30, 60, 90}}, {1000, {0}}}) {
        SCOPED_TRACE(g.group_rows);
        icm::vector<double> weights;
        for (int i = 0; i < 100; ++i) {
            weights.push_back(1.0 + i % 7);
        }
        const auto got = sample(100, false, 21, std::move(weights), even_chunks(10, 10), g.group_rows, workers);
        auto sorted = got.order;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::vector<std::int64_t>(sorted.begin(), sorted.end()), row_numbers_list(0, 100));
        auto starts = g.group_starts;
        // The total closes the last group, so each group runs from one entry to the next.
        starts.push_back(100);
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            // A group holds every row of each of its chunks and nothing else.
            const std::vector<long> window(got.order.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                                           got.order.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
            const auto chunk_ids = chunks_of(window, 10);
            const std::set<long> chunks(chunk_ids.begin(), chunk_ids.end());
            // Every row is already known to occur once, so a window of 30 rows that touches
            // exactly 3 chunks must hold all of each. A stray row from a fourth chunk would make
            // it 40 against 30.
            EXPECT_EQ(chunks.size() * 10, window.size()) << "group " << k;
        }
    }
}

// The chunk weights are shares of the total: three chunks of 10 out of 30 give 1/3 each. One chunk
// forms a group here, so the last 10 positions are exactly the last chunk.
TEST_F(chunk_aware_sampling, a_chunk_of_weight_0_comes_after_the_others)
{
    icm::vector<double> weights(40, 1.0);
    std::fill(weights.begin() + 10, weights.begin() + 20, 0.0);
    const auto got = sample(40, false, 3, std::move(weights), even_chunks(4, 10), 10, async::bg_queue(3));
    expect_shares(got.chunk_weights, {1.0 / 3, 0.0, 1.0 / 3, 1.0 / 3});
    const auto last = chunks_of(std::vector<long>(got.order.end() - 10, got.order.end()), 10);
    EXPECT_EQ(std::set<long>(last.begin(), last.end()), std::set<long>{1});
    // Cut after the count: a prefix of the whole order.
    icm::vector<double> again(40, 1.0);
    std::fill(again.begin() + 10, again.begin() + 20, 0.0);
    // 15 rows end in the middle of the second group. Seed, group size and pool size match the
    // first run, since a change in the pool size alone could change the order.
    const auto cut = sample(15, false, 3, std::move(again), even_chunks(4, 10), 10, async::bg_queue(3));
    EXPECT_EQ(cut.order, std::vector<long>(got.order.begin(), got.order.begin() + 15));
}

TEST_F(chunk_aware_sampling, empty_chunks_weigh_nothing_and_add_no_rows)
{
    // Ends 10 and 10 make chunk 1 empty. Equal neighbours are accepted, only a decrease is
    // refused. The other two chunks weigh 20 of 40 each.
    const auto got = sample(20, false, 8, icm::vector<double>(20, 2.0), {10, 10, 20}, 5, async::bg_queue(2));
    expect_shares(got.chunk_weights, {0.5, 0.0, 0.5});
    auto sorted = got.order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::vector<std::int64_t>(sorted.begin(), sorted.end()), row_numbers_list(0, 20));
}

TEST_F(chunk_aware_sampling, with_replacement_gives_count_rows_following_the_weights)
{
    // Chunk 0 weighs 1 a row, chunk 1 nothing, chunk 2 three a row.
    icm::vector<double> weights;
    for (int i = 0; i < 30; ++i) {
        weights.push_back(i < 10 ? 1.0 : (i < 20 ? 0.0 : 3.0));
    }
    // The chunks weigh 10, 0 and 30 of 40 in total, which gives the expected shares of 0.25, 0 and
    // 0.75.
    const auto got = sample(20000, true, 5, weights, even_chunks(3, 10), 10, async::bg_queue(4));
    ASSERT_EQ(got.order.size(), 20000u);
    std::vector<double> share(3, 0.0);
    for (const auto row : got.order) {
        ASSERT_GE(row, 0);
        ASSERT_LT(row, 30);
        share.at(static_cast<std::size_t>(row / 10)) += 1.0 / 20000;
    }
    // Exact comparison is sound: the share stays at its initial 0.0 unless a row of chunk 1 is
    // drawn, and one such row is already an error.
    EXPECT_EQ(share[1], 0.0);
    EXPECT_NEAR(share[0], 0.25, 0.03);
    EXPECT_NEAR(share[2], 0.75, 0.03);
    // The same seed and pool size give the same rows; another pool size does not.
    EXPECT_EQ(sample(20000, true, 5, weights, even_chunks(3, 10), 10, async::bg_queue(4)).order, got.order);
    EXPECT_NE(sample(20000, true, 5, weights, even_chunks(3, 10), 10, async::bg_queue(3)).order, got.order);
}

TEST_F(chunk_aware_sampling, nothing_asked_gives_an_empty_order)
{
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace);
        EXPECT_TRUE(sample(0, replace, 1, icm::vector<double>(10, 1.0), {5, 10}, 3, async::bg_queue(2)).order.empty());
    }
}

TEST_F(chunk_aware_sampling, weights_without_a_positive_total_fail_instead_of_drawing_forever)
{
    // The second list has a positive weight but sums to 0, so looking for a single positive entry
    // would not be enough. The constructor accepts both lists, and the failure comes from
    // `compute_order`.
    for (const auto& weights : {std::vector<double>(10, 0.0), std::vector<double>{1, -1, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        bifrost::chunk_aware_weighted_sampler sampler(5, true, 1, icm::vector<double>(weights.begin(), weights.end()),
                                                      {5, 10}, 3, async::bg_queue(2));
        EXPECT_EQ(test_support::failure_text<bifrost::no_positive_weight>(sampler.compute_order()),
                  "The sample weights have no positive total.");
    }
}

TEST_F(chunk_aware_sampling, a_single_chunk_in_one_group_holds_all_rows)
{
    // The group size of 100 is larger than the 12 rows, so the group simply ends with the data.
    const auto got = sample(12, false, 4, icm::vector<double>(12, 1.0), {12}, 100, async::bg_queue(3));
    auto sorted = got.order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::vector<std::int64_t>(sorted.begin(), sorted.end()), row_numbers_list(0, 12));
}

TEST_F(chunk_aware_sampling, samplers_on_many_threads_share_one_pool)
{
    const async::queue workers = async::bg_queue(4);
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized after, so each thread can write its own
    // slot without a lock.
    std::vector<std::vector<long>> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Every round has the same inputs and overwrites the slot, so the rounds add
            // contention on the pool and the last result is the one compared.
            for (int round = 0; round < 10; ++round) {
                icm::vector<double> weights;
                for (int i = 0; i < 500; ++i) {
                    weights.push_back(1.0 + (i * 7 + static_cast<int>(t)) % 11);
                }
                // Even threads draw 700 times from 500 rows, possible only with replacement. Odd
                // threads order all 500 rows, so both kinds of task share the pool.
                const bool replace = t % 2 == 0;
                results[t] = sample(replace ? 700 : 500, replace, static_cast<std::uint32_t>(t), std::move(weights),
                                    even_chunks(25, 20), 60, workers)
                                 .order;
            }
        });
    }
    // The results may be read only after every thread has finished writing.
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < results.size(); ++t) {
        SCOPED_TRACE(t);
        const bool replace = t % 2 == 0;
        ASSERT_EQ(results[t].size(), replace ? 700u : 500u);
        if (!replace) {
            EXPECT_EQ(std::set<long>(results[t].begin(), results[t].end()).size(), 500u);
        }
        // Same seed, same pool: the same order as on one thread.
        icm::vector<double> weights;
        for (int i = 0; i < 500; ++i) {
            weights.push_back(1.0 + (i * 7 + static_cast<int>(t)) % 11);
        }
        // The inputs must be built exactly as in the threads, pool included, or the orders would
        // differ for reasons other than the sharing.
        EXPECT_EQ(sample(replace ? 700 : 500, replace, static_cast<std::uint32_t>(t), std::move(weights),
                         even_chunks(25, 20), 60, workers)
                      .order,
                  results[t]);
    }
}

} // namespace
} // namespace bifrost_test
