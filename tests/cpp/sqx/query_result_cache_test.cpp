/*
 * Tests how sorted partial query results are joined into one. A cache keeps its records in the
 * order they were appended and, beside them, positions: indexes into those records, listed in
 * result order. The helpers build such caches from keys and read them back by storage order or by
 * result order. The tests climb from merging two caches, through merging a list of chunks and a
 * list of chunk promises, to collecting the caches of a batch loop, with errors passed on through
 * the promises.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "sqx/flow/cache_merges.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace {

using cache_t = sqx::query_result_cache<sqx::order_t<long>>;

// A cache whose records hold the keys for rows first, first + 1, ... and whose
// positions are the given (ascending) order.
cache_t cache_of(const std::vector<sqx::order_value>& keys, long first, std::vector<std::int64_t> positions)
{
    cache_t cache;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // Consecutive row numbers from first let callers give each cache its own range, so a
        // merged row still shows which cache it came from.
        cache.records.push_back({keys[k], first + static_cast<long>(k)});
    }
    // Taken as given: the positions must already sort the keys, as {1, 0} does for keys 2.0 and
    // 1.0.
    cache.positions.assign(positions.begin(), positions.end());
    return cache;
}

std::vector<long> record_rows(const cache_t& cache)
{
    std::vector<long> rows;
    for (const auto& r : cache.records) {
        rows.push_back(r.row);
    }
    return rows;
}

std::vector<std::int64_t> positions_of(const cache_t& cache)
{
    return {cache.positions.begin(), cache.positions.end()};
}

// The rows in result order.
std::vector<long> result_rows(const cache_t& cache)
{
    std::vector<long> rows;
    for (auto p : cache.positions) {
        rows.push_back(cache.records[static_cast<std::size_t>(p)].row);
    }
    return rows;
}

TEST(query_result_cache_merge, appends_records_and_merges_positions)
{
    using V = std::vector<sqx::order_value>;
    struct case_type {
        const char* name;
        cache_t receiver;
        cache_t other;
        std::vector<long> rows;
        std::vector<std::int64_t> positions;
    };
    std::vector<case_type> cases;
    // The other's positions 0 and 1 shift by the receiver's two records to 2 and 3. The keys 7, 8,
    // 9, 9 then sit at positions 0, 2, 1, 3.
    cases.push_back({"a tie keeps the receiver's row first",
                     cache_of(V{std::int32_t{7}, std::int32_t{9}}, 0, {0, 1}),
                     cache_of(V{std::int32_t{8}, std::int32_t{9}}, 2, {0, 1}),
                     {0, 1, 2, 3},
                     {0, 2, 1, 3}});
    cases.push_back({"an empty other changes nothing", cache_of(V{2.0f, 1.0f}, 0, {1, 0}), cache_t{}, {0, 1}, {1, 0}});
    cases.push_back(
        {"into an empty receiver unchanged", cache_t{}, cache_of(V{2.0f, 1.0f}, 4, {1, 0}), {4, 5}, {1, 0}});
    // Every key is the same 0, so every comparison ties and the receiver's rows all come before
    // the other's.
    cases.push_back({"no ORDER BY concatenates",
                     cache_of(V{std::int32_t{0}, std::int32_t{0}}, 0, {0, 1}),
                     cache_of(V{std::int32_t{0}, std::int32_t{0}, std::int32_t{0}}, 2, {0, 1, 2}),
                     {0, 1, 2, 3, 4},
                     {0, 1, 2, 3, 4}});
    // The first bytes are 0x61 and 0xc3 in the receiver, 0x42 and 0x7a in the other, which gives
    // 2, 0, 3, 1. Compared as signed char, 0xc3 would be negative and come first.
    cases.push_back({"strings by unsigned bytes",
                     cache_of(V{std::string("a"), std::string("\xc3\xa9")}, 0, {0, 1}),
                     cache_of(V{std::string("B"), std::string("z")}, 2, {0, 1}),
                     {0, 1, 2, 3},
                     {2, 0, 3, 1}});
    // 16777217 is 2^24 + 1, which a float cannot hold. Compared as floats the two keys would tie
    // and the receiver's row would stay first.
    cases.push_back({"wide integers keep their order",
                     cache_of(V{std::int64_t{16777217}}, 0, {0}),
                     cache_of(V{std::int64_t{16777216}}, 1, {0}),
                     {0, 1},
                     {1, 0}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.receiver.merge(c.other);
        EXPECT_EQ(record_rows(c.receiver), c.rows);
        EXPECT_EQ(positions_of(c.receiver), c.positions);
        EXPECT_TRUE(c.other.records.empty());
    }
}

TEST(query_result_cache_merge, records_of_other_alternatives_fail)
{
    // The keys hold different alternatives of the variant, int32_t and float; the merge must throw
    // instead of finding some order between them.
    auto receiver = cache_of({std::int32_t{1}}, 0, {0});
    auto other = cache_of({1.0f}, 1, {0});
    EXPECT_THROW(receiver.merge(other), std::bad_variant_access);
}

TEST(merge_caches, chunks_merge_in_chunk_order)
{
    using V = std::vector<sqx::order_value>;
    struct case_type {
        const char* name;
        std::vector<cache_t> chunks;
        std::vector<long> result;
    };
    std::vector<case_type> cases;
    cases.push_back({"no chunks", {}, {}});
    {
        std::vector<cache_t> one;
        one.push_back(cache_of(V{3.0f, 1.0f, 2.0f}, 0, {1, 2, 0}));
        cases.push_back({"one chunk unchanged", std::move(one), {1, 2, 0}});
    }
    {
        // Key 1.0 belongs to rows 1, 2 and 4 and key 5.0 to rows 0 and 3, each group in chunk
        // order.
        std::vector<cache_t> chunks;
        chunks.push_back(cache_of(V{5.0f, 1.0f}, 0, {1, 0}));
        chunks.push_back(cache_t{});
        chunks.push_back(cache_of(V{1.0f, 5.0f}, 2, {0, 1}));
        chunks.push_back(cache_of(V{1.0f}, 4, {0}));
        cases.push_back(
            {"ties list earlier chunks first, empty chunks add nothing", std::move(chunks), {1, 2, 4, 0, 3}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = sqx::impl::merge_caches(std::move(c.chunks));
        EXPECT_EQ(result_rows(merged), c.result);
        EXPECT_EQ(merged.records.size(), merged.positions.size());
    }
}

TEST(merge_chunk_caches, joins_chunk_promises_or_fails_with_the_first_error)
{
    std::vector<async::promise<cache_t>> chunks;
    chunks.push_back(async::make_fulfilled_promise(cache_of({2.0f}, 0, {0})));
    chunks.push_back(async::make_fulfilled_promise(cache_of({1.0f}, 1, {0})));
    auto merged = async::to_std_future(sqx::impl::merge_chunk_caches(std::move(chunks))).get();
    EXPECT_EQ(result_rows(merged), (std::vector<long>{1, 0}));

    // Five chunks merge over three levels of pairs; ties still list earlier
    // chunks' rows first.
    std::vector<async::promise<cache_t>> five;
    // Chunk c gives row 2c the key 1.0, or 2.0 when c is odd, and row 2c + 1 the key 0.5. So 0.5
    // lists rows 1, 3, 5, 7, 9, then 1.0 lists 0, 4, 8, then 2.0 lists 2, 6.
    for (long c = 0; c < 5; ++c) {
        five.push_back(async::make_fulfilled_promise(cache_of({1.0f + float(c % 2), 0.5f}, 2 * c, {1, 0})));
    }
    merged = async::to_std_future(sqx::impl::merge_chunk_caches(std::move(five))).get();
    EXPECT_EQ(result_rows(merged), (std::vector<long>{1, 3, 5, 7, 9, 0, 4, 8, 2, 6}));

    std::vector<async::promise<cache_t>> failing;
    failing.push_back(async::make_fulfilled_promise(cache_of({2.0f}, 0, {0})));
    failing.push_back(async::make_error_promise<cache_t>(std::make_exception_ptr(std::runtime_error("chunk failed"))));
    auto future = async::to_std_future(sqx::impl::merge_chunk_caches(std::move(failing)));
    // EXPECT_THROW checks only the type, so the inner handler checks the text and throws again for
    // the outer check to see.
    EXPECT_THROW(
        {
            try {
                future.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "chunk failed");
                throw;
            }
        },
        std::runtime_error);
}

TEST(collect_batch_results, hands_on_trimmed_caches_or_the_loop_error)
{
    auto running = std::make_shared<std::vector<cache_t>>();
    running->push_back(cache_of({1.0f, 2.0f}, 0, {0, 1}));
    // Room for 64 against two records makes the trimming visible in the capacity check below.
    running->back().records.reserve(64);
    running->push_back(cache_t{});
    running->back().records.reserve(16);
    auto collected =
        async::to_std_future(sqx::impl::collect_batch_results(async::make_fulfilled_void(), running)).get();
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(result_rows(collected[0]), (std::vector<long>{0, 1}));
    EXPECT_EQ(collected[0].records.capacity(), 2u);
    // A cache that reserved room but got no records must give up all of it.
    EXPECT_EQ(collected[1].records.capacity(), 0u);

    auto none = async::to_std_future(sqx::impl::collect_batch_results(async::make_fulfilled_void(),
                                                                      std::make_shared<std::vector<cache_t>>()))
                    .get();
    EXPECT_TRUE(none.empty());

    auto failed = async::to_std_future(sqx::impl::collect_batch_results(
        async::make_error_promise<void>(std::make_exception_ptr(std::runtime_error("batch 3 failed"))), running));
    EXPECT_THROW(failed.get(), std::runtime_error);
}

} // namespace
