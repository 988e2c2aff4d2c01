/*
 * Turns query results of several kinds into tables over a numbered source and checks which source
 * rows each table selects, and in what order. Conversions hand back promises: a promise that is
 * ready at once shows the work was done on the calling thread, the others are waited for through a
 * standard future. Chunked work runs on the process-wide background queue, which the fixture
 * installs before a test body runs, and many sizes are derived from its thread count. Rows are
 * checked either through the values read from a view or, for rows the source does not have,
 * through the row mapping alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/result_tables.hpp"
#include "sqx/output_test_tables.hpp"

namespace {

using output_tables::numbered;

// Makes sure the background queue exists and records its thread count, which the tests multiply by
// 1000 to land just below or exactly on the size where work is split.
class result_tables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A queue already installed by another test is kept, so the thread count can differ from 4
        // and must be asked for.
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
        workers_ = static_cast<std::uint64_t>(async::general_bg_queue().thread_count());
    }
    std::uint64_t workers_ = 0;
};

// The source rows a table's view selects, from the mapping of its first
// column (no reads, so rows past the source's end can be checked too).
std::vector<long> selected_rows(const sqx::table& t, const std::string& view = "ds")
{
    const auto column = t.datasets.at(view)->get_column_view(0);
    const auto* filtered = dynamic_cast<const heimdall_common::impl::filtered_column*>(column.get());
    // The empty list returned here could match an expectation of no rows, so the failure is
    // recorded separately first.
    if (filtered == nullptr) {
        ADD_FAILURE() << "not a row selection";
        return {};
    }
    const auto rows = filtered->rows().materialize();
    return {rows.begin(), rows.end()};
}

// n is the length of the vector, not the number of set bits; each position in the list must be
// below it.
icm::bit_vector bits_of(std::size_t n, const std::vector<std::size_t>& set)
{
    icm::bit_vector bits(n);
    for (auto k : set) {
        bits.set(k);
    }
    return bits;
}

TEST_F(result_tables, no_results_give_no_tables_at_once)
{
    // With no results there is nothing to wait for, so the promise has to be ready before anything
    // else runs.
    auto none = sqx::impl::results_to_tables(query_core::statement{}, numbered(3), {});
    ASSERT_TRUE(none.is_ready());
    EXPECT_TRUE(none.get().empty());
}

TEST_F(result_tables, every_kind_of_result_becomes_a_table_in_result_order)
{
    query_core::statement descending;
    descending.order_descending = true;
    sqx::query_result_cache<sqx::order_t<long>> ordered;
    ordered.records = {{0.5f, 1}, {0.2f, 4}, {0.9f, 2}};
    // Positions index the records, not the source. {1, 0, 2} picks source rows 4, 1, 2, and the
    // descending order reverses them to 2, 1, 4 as expected below.
    ordered.positions = {1, 0, 2};
    sqx::query_result_cache<sqx::all_t<long>> computed;
    for (const long r : {3L, 0L, 5L}) {
        sqx::all_t<long> record;
        record.row = r;
        computed.records.push_back(record);
    }
    // The records hold rows 3, 0, 5 and are taken as they stand; descending order turns them into
    // 5, 0, 3.
    computed.positions = {0, 1, 2};
    icm::roaring roaring;
    roaring.add(5);
    roaring.add(1);
    icm::vector<sqx::query_result> results;
    results.emplace_back(std::move(ordered));
    results.emplace_back(std::move(computed));
    // The repeated 4 and the falling order must both survive, and the statement's descending flag
    // must not reverse a mapping.
    results.emplace_back(icm::index_mapping_t<long>::list(icm::vector<long>{4, 4, 0}));
    results.emplace_back(bits_of(6, {0, 2, 3}));
    results.emplace_back(std::move(roaring));
    results.emplace_back(sqx::all_rows{});
    // No bit is set, yet the result still needs its own table of zero rows, or the tables would no
    // longer line up with the results.
    results.emplace_back(icm::bit_vector(6));
    const auto source = numbered(6);
    auto tables = async::to_std_future(sqx::impl::results_to_tables(descending, source, std::move(results))).get();
    ASSERT_EQ(tables.size(), 7u);
    struct case_type {
        const char* name;
        std::string view;
        std::vector<std::int64_t> rows;
    };
    // Listed in the order in which the results were added, since case i is compared with table i.
    // The scored table is the one whose view is stored under the empty name.
    const std::vector<case_type> cases = {
        {"ordered records, DESC, scored", "", {2, 1, 4}}, {"computed records, DESC reverses", "ds", {5, 0, 3}},
        {"an index mapping, as it is", "ds", {4, 4, 0}},  {"a bit vector, ascending", "ds", {0, 2, 3}},
        {"a roaring set, ascending", "ds", {1, 5}},       {"all rows", "ds", {0, 1, 2, 3, 4, 5}},
        {"a bit vector without set bits", "ds", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(tables[i].datasets.count(cases[i].view), 1u);
        EXPECT_EQ(output_tables::rows_of(tables[i], cases[i].view), cases[i].rows);
    }
    // Every row is the source table itself, not a copy of its views.
    EXPECT_EQ(tables[5].datasets.at("ds"), source.datasets.at("ds"));
    // The score is an extra column of the scored table, found at index 2.
    EXPECT_EQ(tables[0].datasets.at("")->get_column_view(2)->name(), "_order_score_");
}

TEST_F(result_tables, a_failing_result_fails_the_tables)
{
    query_core::statement sampled;
    sampled.sample_weight = query_core::generic_functor<double>(query_core::parameter_constants<double>{});
    icm::vector<sqx::query_result> results;
    results.emplace_back(sqx::all_rows{});
    results.emplace_back(sqx::query_result_cache<sqx::all_t<long>>{});
    // The error leaves the call itself, before any promise exists. The all-rows result ahead of
    // the failing one does not yield a partial answer.
    EXPECT_THROW((void)sqx::impl::results_to_tables(sampled, numbered(2), std::move(results)), sqx::exception);

    icm::vector<sqx::query_result> grouped;
    grouped.emplace_back(sqx::query_result_cache<sqx::order_t<long>>{});
    query_core::statement both;
    both.group_by.push_back(query_core::generic_functor<int>(query_core::parameter_constants<int>{}));
    both.ungroup = query_core::ungroup_split{};
    // Here the call has to return normally, as it stands outside the expectation; the error
    // travels in the promise and appears when the future is read.
    auto failed = sqx::impl::results_to_tables(both, numbered(2), std::move(grouped));
    EXPECT_THROW(async::to_std_future(std::move(failed)).get(), sqx::parser_error);
}

TEST_F(result_tables, rows_are_split_into_at_most_one_chunk_per_worker)
{
    struct case_type {
        std::uint64_t n, workers;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    };
    // Chunks are half-open and their size is n divided by the workers, rounded up. Ten rows over 4
    // give size 3 and a last chunk of 1; nine rows give three full chunks and no empty fourth. The
    // last two cases need 64-bit bounds, and for the largest n even adding workers - 1 before
    // dividing would overflow.
    const std::vector<case_type> cases = {
        {4000, 4, {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}}},
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {0, 4, {}},
        {4294967304ULL,
         4,
         {{0, 1073741826}, {1073741826, 2147483652}, {2147483652, 3221225478}, {3221225478, 4294967304ULL}}},
        {~0ULL, 2, {{0, 1ULL << 63}, {1ULL << 63, ~0ULL}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " over " + std::to_string(c.workers));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
        for (const auto chunk : sqx::impl::split_rows(c.n, c.workers)) {
            chunks.emplace_back(chunk.start, chunk.end);
        }
        EXPECT_EQ(chunks, c.chunks);
    }
}

TEST_F(result_tables, bit_vectors_list_every_set_bit_once_in_ascending_order)
{
    // One bit short of the split size; with 4 workers the two sizes are 3999 and 4000.
    const std::size_t small = 1000 * workers_ - 1;
    const std::size_t large = 1000 * workers_;
    // Bits on both sides of every chunk bound and of its rounding to a word.
    std::vector<std::size_t> edges;
    for (std::size_t k = 0; k <= workers_; ++k) {
        // For k = 1 this gives 1000, 1001, 1007 and 1024, the last being the bound rounded up to a
        // 64-bit word; each is also taken one lower.
        for (const std::size_t at : {k * 1000, k * 1000 + 1, k * 1000 + 7, ((k * 1000 + 63) / 64) * 64}) {
            for (const std::size_t d : {std::size_t{0}, std::size_t{1}}) {
                // The first test keeps 0 - 1 from wrapping around in unsigned arithmetic, the
                // second drops positions past the end of the vector.
                if (at >= d && at - d < large) {
                    edges.push_back(at - d);
                }
            }
        }
    }
    // Neighbouring candidates overlap, as 1001 - 1 is 1000 again. The list doubles as the expected
    // rows, so it must be ascending and free of repeats.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // A fixed seed gives the same pattern of bits, about a third of them set, on every run.
    std::mt19937 random(5);
    std::vector<std::size_t> dense;
    for (std::size_t k = 0; k < 50000; ++k) {
        if (random() % 3 == 0) {
            dense.push_back(k);
        }
    }
    struct case_type {
        const char* name;
        std::size_t n;
        std::vector<std::size_t> set;
        bool at_once;
    };
    std::vector<std::size_t> small_edges;
    for (auto e : edges) {
        // The shorter vector lacks the last position, so edges that lie beyond it are left out.
        if (e < small) {
            small_edges.push_back(e);
        }
    }
    // The chunks list at least as many rows as a chunk would hold: every
    // other bit set besides the edges.
    std::vector<std::size_t> chunked = edges;
    for (std::size_t k = 0; k < large; k += 2) {
        chunked.push_back(k);
    }
    std::sort(chunked.begin(), chunked.end());
    chunked.erase(std::unique(chunked.begin(), chunked.end()), chunked.end());
    // Both the length and the number of set bits decide where the work runs. With 4 workers the
    // third case has 200,000 bits but only five rows to list, and is still finished on the calling
    // thread.
    const std::vector<case_type> cases = {
        {"just below the split, on the calling thread", small, small_edges, true},
        {"at the split, in chunks", large, chunked, false},
        {"few rows of many words, on the calling thread", 50 * large, {0, 63, 64, large + 1, 50 * large - 1}, true},
        {"many words in chunks", 50000, dense, false},
        {"nothing set in chunks", large, {}, false},
        {"nothing set", 10, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto promise = sqx::impl::bit_vector_to_rows(numbered(static_cast<std::int64_t>(c.n)), bits_of(c.n, c.set));
        // Only readiness is asserted. A chunked conversion may happen to finish before this line,
        // so a promise that is already ready proves nothing in the other cases.
        if (c.at_once) {
            EXPECT_TRUE(promise.is_ready());
        }
        const auto out = async::to_std_future(std::move(promise)).get();
        const std::vector<long> expected(c.set.begin(), c.set.end());
        EXPECT_EQ(selected_rows(out), expected);
        // The second column must be cut to the same number of rows as the first, which
        // selected_rows looks at.
        EXPECT_EQ(out.datasets.at("ds")->get_column_view(1)->size(), static_cast<std::int64_t>(c.set.size()));
    }
}

TEST_F(result_tables, roaring_sets_list_their_members_in_ascending_order)
{
    // 2^32 + 7 does not fit in 32 bits, so a conversion that narrowed its members would list 7
    // instead.
    const std::uint64_t far = (1ULL << 32) + 7;
    icm::roaring two;
    two.add(far);
    // Added after the larger member, so the ascending result cannot come from insertion order.
    two.add(5);
    auto promise = sqx::impl::roaring_to_rows(numbered(1), two);
    EXPECT_TRUE(promise.is_ready());
    EXPECT_EQ(selected_rows(async::to_std_future(std::move(promise)).get()), (std::vector<long>{5, 4294967303L}));

    // Enough members for chunks over [0, 2^32 + 8).
    icm::roaring many;
    std::vector<long> expected;
    for (std::uint64_t k = 0; k < 1000 * workers_; ++k) {
        many.add(k * 3);
        expected.push_back(static_cast<long>(k * 3));
    }
    // These two stretch the range far past the multiples of three, leaving a long gap. Split
    // evenly among 4 workers, the first chunk would hold the 4000 small members, the middle two
    // nothing and the last these two, so chunks of very unequal yield must still join in order.
    many.add(far - 1);
    many.add(far);
    expected.push_back(static_cast<long>(far - 1));
    expected.push_back(static_cast<long>(far));
    EXPECT_EQ(selected_rows(async::to_std_future(sqx::impl::roaring_to_rows(numbered(1), many)).get()), expected);

    // Enough members to be copied out by rank ranges on the workers: dense
    // and sparse windows in two buckets, so that ranges cut buckets and
    // containers anywhere.
    icm::roaring wide;
    std::vector<long> wide_expected;
    for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 32}) {
        // The step depends on the block of 65536 values that k is in: every value of the first
        // block, every 37th of the second up to 131063, then every value again from 131100 on.
        for (std::uint64_t k = 0; k < 150000; k += (k / 65536) % 2 == 0 ? 1 : 37) {
            wide.add(base + k);
            wide_expected.push_back(static_cast<long>(base + k));
        }
    }
    auto wide_rows = sqx::impl::roaring_to_rows(numbered(1), wide);
    EXPECT_EQ(selected_rows(async::to_std_future(std::move(wide_rows)).get()), wide_expected);

    // An empty set gives a table with no rows, not an error.
    EXPECT_EQ(selected_rows(async::to_std_future(sqx::impl::roaring_to_rows(numbered(1), icm::roaring{})).get()),
              std::vector<long>{});

    // A member no signed row can hold is refused rather than wrapped negative.
    icm::roaring huge;
    // 2^63 is one more than the largest signed 64-bit number.
    huge.add(1ULL << 63);
    EXPECT_THROW((void)sqx::impl::roaring_to_rows(numbered(1), huge), sqx::exception);
}

TEST_F(result_tables, index_mappings_restrict_every_view_at_once)
{
    sqx::table source = numbered(5);
    // A second view of the same length, to show that the mapping is applied to each view and not
    // just to the first.
    source.datasets["b"] = numbered(5).datasets.at("ds");
    // The end is exclusive: from 1 in steps of 2 below 5 come rows 1 and 3.
    auto promise = sqx::impl::index_mapping_to_table(source, icm::index_mapping_t<long>::slice(1, 5, 2));
    ASSERT_TRUE(promise.is_ready());
    const auto out = promise.get();
    EXPECT_EQ(output_tables::rows_of(out, "ds"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(output_tables::rows_of(out, "b"), (std::vector<std::int64_t>{1, 3}));
}

// Conversions started from several threads at once share the pool; each
// still lists its own rows exactly.
TEST_F(result_tables, concurrent_chunked_conversions_keep_their_rows)
{
    constexpr int threads = 4;
    constexpr int rounds = 12;
    std::vector<std::thread> runners;
    // One slot per thread, so the threads count without a lock; the slots are read after the
    // joins.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        runners.emplace_back([t, &failures] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < rounds; ++round) {
                // Sets of 7,000 to 90,000 members: copied out by one
                // thread or by rank ranges on the shared workers.
                const std::size_t n = 20000 + random() % 250000;
                icm::bit_vector bits(n);
                icm::roaring set;
                std::vector<long> expected;
                // Steps of 1 to 5 set roughly a third of the positions. The same k goes into both
                // sets and the expected list, so one list serves for both conversions.
                for (std::size_t k = random() % 7; k < n; k += 1 + random() % 5) {
                    bits.set(k);
                    set.add(k);
                    expected.push_back(static_cast<long>(k));
                }
                const auto source = numbered(1);
                // Both conversions are started before either is waited for, so they compete for
                // the workers with each other as well as with the other threads.
                auto from_bits = sqx::impl::bit_vector_to_rows(source, std::move(bits));
                auto from_set = sqx::impl::roaring_to_rows(source, set);
                if (selected_rows(async::to_std_future(std::move(from_bits)).get()) != expected ||
                    selected_rows(async::to_std_future(std::move(from_set)).get()) != expected) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& r : runners) {
        r.join();
    }
    EXPECT_EQ(failures, std::vector<int>(threads, 0));
}

} // namespace
