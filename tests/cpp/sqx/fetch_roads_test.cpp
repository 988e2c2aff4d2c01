/*
 * Runs compiled statements through the bit vector, ordered and all-values forms of the fetch and
 * checks that the way the rows are read does not change the answer. The pool and the memory figure
 * select the road: with three threads the tests expect one batch, with four a stream whose batch
 * size follows from the memory. A fixture supplies sources and context, the statement is compiled
 * against that context, and the run's promise is awaited. Results are then compared with rows
 * worked out by hand, and recorded ranges and log lines show which road was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "sqx/fetch_support.hpp"
#include "sqx/flow/compute_batch.hpp"
#include "sqx/flow/fetch_planning.hpp"
#include "support/await_promise.hpp"

namespace {

using fetch_test::column;
using fetch_test::counting;
using fetch_test::installed_log;
using fetch_test::query_fixture;
using fetch_test::set_bits;
using test_support::await;
using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The queues are static, so the tests share them and the returned reference stays valid after the
// call. A count other than 3 gets the pool of four.
const async::queue& pool_of(std::int32_t threads)
{
    static const async::queue three = async::bg_queue(3);
    static const async::queue four = async::bg_queue(4);
    return threads == 3 ? three : four;
}

// The memory figure under which a stream over `rows` rows of a view of
// `view_bytes` bytes (1 plus the columns' estimates) uses batches of
// `batch` rows.
std::uint64_t memory_for_batches(std::int64_t rows, std::uint64_t view_bytes, std::int64_t overhead, std::int64_t batch)
{
    // This inverts the batch planning, with the same rounding down per row. For 150 rows, 150 view
    // bytes and an overhead of 320, a row costs 48150 / 150 = 321 bytes, and batches of 64 need 2
    // * 321 * 64 = 41088. The overhead must match the form being run, 320 for filters and 480 for
    // caches, or another size results. The row count must not be zero.
    const auto per_row = (view_bytes + static_cast<std::uint64_t>(overhead * rows)) / static_cast<std::uint64_t>(rows);
    return 2 * per_row * static_cast<std::uint64_t>(batch);
}

std::vector<std::int64_t> multiples_of(std::int64_t k, std::int64_t rows)
{
    std::vector<std::int64_t> out;
    for (std::int64_t r = 0; r < rows; r += k) {
        out.push_back(r);
    }
    return out;
}

// Positions hold the sorted order as indexes into the records, which themselves need not be
// sorted, so the rows are read through them.
std::vector<std::int64_t> ordered_rows(const sqx::query_result_cache<sqx::order_t<long>>& cache)
{
    std::vector<std::int64_t> out;
    for (auto p : cache.positions) {
        out.push_back(cache.records[static_cast<std::size_t>(p)].row);
    }
    return out;
}

TEST(run_impl_bit_vector, every_road_sets_the_bits_of_the_passing_rows)
{
    struct case_type {
        const char* name;
        std::int32_t threads;
        std::uint64_t memory;
        // The expected outcome: the ranges read from x, the logged batch sizes, and the number of
        // fetch lines, which is 1 for the single batch and 0 for a stream. The last case needs
        // both logs to tell it apart, since a stream of one batch reads the same range as the
        // single batch. Its half of 2^34 bytes holds 26759920 rows at 321 bytes each, capped to
        // 2000000.
        ranges reads;
        std::vector<std::string> size_lines;
        std::size_t fetch_lines;
    };
    // 150 rows of 149 estimated bytes: 321 bytes per filter row.
    const std::vector<case_type> cases = {
        {"one batch on a pool of three", 3, 0, {{0, 150}}, {}, 1},
        {"a stream of 64-row batches",
         4,
         memory_for_batches(150, 150, 320, 64),
         {{0, 64}, {64, 128}, {128, 150}},
         {"calculated vs actual batch sizes: 64 64"},
         0},
        {"a stream rounds 40 rows up to a word",
         4,
         memory_for_batches(150, 150, 320, 40),
         {{0, 64}, {64, 128}, {128, 150}},
         {"calculated vs actual batch sizes: 40 64"},
         0},
        {"a stream of one batch",
         4,
         std::uint64_t{1} << 34,
         {{0, 150}},
         {"calculated vs actual batch sizes: 26759920 2000000"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A log and a fixture of its own for each case keep earlier lines and ranges out of the
        // comparisons.
        installed_log log;
        query_fixture f({column("x", counting(150), 149)});
        const auto statement = f.compile("SELECT * FROM t WHERE x % 3 = 0");
        const auto bits = await(
            sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, {pool_of(c.threads), c.memory}));
        ASSERT_EQ(bits.size(), 1u);
        EXPECT_EQ(bits[0].size(), 150u);
        EXPECT_EQ(set_bits(bits[0]), multiples_of(3, 150));
        EXPECT_EQ(f.columns[0]->ranges(), c.reads);
        EXPECT_EQ(log->lines_starting("calculated vs actual batch sizes: "), c.size_lines);
        EXPECT_EQ(log->lines_starting("sqx fetch: ").size(), c.fetch_lines);
    }
}

// With 65 rows in batches of 64, the second batch holds row 64 alone. The filter passes rows 63
// and 64, the last bit of the first batch and the first bit of the second, so a batch written at
// the wrong offset would show.
TEST(run_impl_bit_vector, streams_one_row_past_a_batch_as_a_second_batch)
{
    installed_log log;
    query_fixture f({column("x", counting(65), 64)});
    const auto statement = f.compile("SELECT * FROM t WHERE x >= 63");
    const auto bits = await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources,
                                                           {pool_of(4), memory_for_batches(65, 65, 320, 64)}));
    EXPECT_EQ(log->lines_starting("calculated vs actual batch sizes: "),
              std::vector<std::string>{"calculated vs actual batch sizes: 64 64"});
    EXPECT_EQ(f.columns[0]->ranges(), (ranges{{0, 64}, {64, 65}}));
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(set_bits(bits[0]), (std::vector<std::int64_t>{63, 64}));
}

TEST(run_impl, streams_one_row_past_a_batch_and_keeps_batch_order_on_ties)
{
    installed_log log;
    query_fixture f({column("x", counting(65), 64)});
    const auto statement = f.compile("SELECT * FROM t ORDER BY x % 2");
    const auto caches = await(sqx::impl::run_impl<sqx::order_t<long>>(
        statement, f.context, f.sources, {pool_of(4), memory_for_batches(65, 65, 480, 64)}));
    EXPECT_EQ(log->lines_starting("calculated vs actual batch sizes: "),
              std::vector<std::string>{"calculated vs actual batch sizes: 64 64"});
    EXPECT_EQ(f.columns[0]->ranges(), (ranges{{0, 64}, {64, 65}}));
    ASSERT_EQ(caches.size(), 1u);
    // Even rows have key 0 and come first, then the odd ones with key 1, both in row order. Row 64
    // is read in the second batch, yet it belongs after row 62 and before row 1.
    std::vector<std::int64_t> expected = multiples_of(2, 65);
    for (std::int64_t r = 1; r < 65; r += 2) {
        expected.push_back(r);
    }
    EXPECT_EQ(ordered_rows(caches[0]), expected);
    // Collected caches hold exactly their records.
    EXPECT_EQ(caches[0].records.capacity(), caches[0].records.size());
}

TEST(run_impl, a_stream_of_small_batches_keeps_only_the_records_its_limit_shows)
{
    struct case_type {
        const char* name;
        const char* query;
        // The limit plus the offset, since skipped rows must be held too: LIMIT 5 OFFSET 40 keeps
        // 45. The limit of 150 exceeds a batch of 64, so its records have to come from several
        // batches.
        std::size_t keep;
        bool descending;
    };
    // Keys with many ties across batches: x % 37, ascending ties in row
    // order, descending ties latest row first (the ascending order
    // reversed).
    const std::vector<case_type> cases = {
        {"ascending", "SELECT * FROM t ORDER BY x % 37 LIMIT 10", 10, false},
        {"descending", "SELECT * FROM t ORDER BY x % 37 DESC LIMIT 10", 10, true},
        {"descending with an offset", "SELECT * FROM t ORDER BY x % 37 DESC LIMIT 5 OFFSET 40", 45, true},
        {"more than a batch", "SELECT * FROM t ORDER BY x % 37 LIMIT 150", 150, false},
    };
    const std::int64_t rows = 1000;
    std::vector<std::int64_t> ascending = counting(rows);
    // The sort must be stable, because the expected ties are in row order. Key 0 has 28 rows, so
    // the first ten shown are rows 0, 37, 74 and so on up to 333.
    std::stable_sort(ascending.begin(), ascending.end(),
                     [](std::int64_t a, std::int64_t b) { return a % 37 < b % 37; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        query_fixture f({column("x", counting(rows), rows)});
        const auto statement = f.compile(c.query);
        const auto caches = await(sqx::impl::run_impl<sqx::order_t<long>>(
            statement, f.context, f.sources, {pool_of(4), memory_for_batches(rows, rows + 1, 480, 64)}));
        ASSERT_EQ(caches.size(), 1u);
        std::vector<std::int64_t> shown = ordered_rows(caches[0]);
        std::vector<std::int64_t> expected = ascending;
        // The positions run in ascending order for a DESC query as well, so both lists are
        // reversed to start with the rows shown first. This has to happen before the resize, which
        // would otherwise keep the smallest keys. The first row is then 998, the latest with key
        // 36.
        if (c.descending) {
            std::reverse(shown.begin(), shown.end());
            std::reverse(expected.begin(), expected.end());
        }
        expected.resize(c.keep);
        // The stream holds no more records than the output can show.
        EXPECT_EQ(caches[0].records.size(), c.keep);
        EXPECT_EQ(shown, expected);
    }
}

TEST(run_impl, all_values_records_carry_wide_keys_groups_and_weights_on_every_road)
{
    struct case_type {
        const char* name;
        std::int32_t threads;
        std::uint64_t memory;
    };
    const std::int64_t big = (std::int64_t{1} << 24) + 1;
    const std::vector<case_type> cases = {
        {"one batch", 3, 0},
        {"streamed", 4, memory_for_batches(130, 130, 480, 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys 2^24 + 1 + r: as float32 neighbours would tie.
        query_fixture f({column("x", counting(130, big), 129)});
        const auto statement = f.compile("SELECT * FROM t GROUP BY x % 2 ORDER BY 0 - x SAMPLE BY x % 3");
        const auto caches = await(
            sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, {pool_of(c.threads), c.memory}));
        ASSERT_EQ(caches.size(), 1u);
        const auto& cache = caches[0];
        ASSERT_EQ(cache.records.size(), 130u);
        std::vector<std::int64_t> order;
        for (auto p : cache.positions) {
            order.push_back(cache.records[static_cast<std::size_t>(p)].row);
        }
        // The key 0 - x falls as x grows, so sorting it ascending puts the last row first.
        std::vector<std::int64_t> descending = counting(130);
        std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(order, descending);
        // The records stay in row order, whichever road filled them; only the positions are
        // sorted. Row 0, for example, has x = 16777217 and so the key -16777217, the group 1 and
        // the weight 2.
        for (std::size_t r = 0; r < 130; ++r) {
            SCOPED_TRACE(r);
            const auto& record = cache.records[r];
            const std::int64_t x = big + static_cast<std::int64_t>(r);
            ASSERT_EQ(record.row, static_cast<long>(r));
            ASSERT_EQ(std::get<std::int64_t>(record.value), -x);
            // The group key, then its missing flag: no row is missing.
            ASSERT_EQ(record.values.size(), 2u);
            ASSERT_EQ(std::get<std::int64_t>(record.values[0]), x % 2);
            ASSERT_EQ(std::get<std::int32_t>(record.values[1]), 0);
            ASSERT_DOUBLE_EQ(record.weight, static_cast<double>(x % 3));
        }
    }
}

TEST(run_impl, a_failed_batch_fails_the_run_in_every_form)
{
    struct case_type {
        const char* name;
        std::int32_t threads;
        // Reads that start at or past this row fail. With 64 the first streamed batch succeeds and
        // only a later one fails; with 0 the very first read does.
        std::int64_t fail_from;
    };
    const std::vector<case_type> cases = {
        {"the second streamed batch", 4, 64},
        {"the first streamed batch", 4, 0},
        {"the one batch", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        query_fixture f({column("x", counting(130), 129)});
        f.columns[0]->fail_from = c.fail_from;
        const auto statement = f.compile("SELECT * FROM t WHERE x > 1 ORDER BY x");
        // Both figures are made for batches of 64, each with its own overhead, so that the second
        // batch starts at row 64 in each form, just where the first case begins to fail.
        const sqx::impl::fetch_environment filter_env{pool_of(c.threads), memory_for_batches(130, 130, 320, 64)};
        const sqx::impl::fetch_environment cache_env{pool_of(c.threads), memory_for_batches(130, 130, 480, 64)};
        EXPECT_THROW((void)await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, filter_env)),
                     fetch_test::read_failure);
        EXPECT_THROW((void)await(sqx::impl::run_impl<sqx::order_t<long>>(statement, f.context, f.sources, cache_env)),
                     fetch_test::read_failure);
        EXPECT_THROW((void)await(sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, cache_env)),
                     fetch_test::read_failure);
    }
}

TEST(run_impl, data_samples_reach_the_computation_on_every_road)
{
    struct case_type {
        const char* name;
        std::int32_t threads;
        std::uint64_t memory;
    };
    const std::vector<case_type> cases = {
        {"one batch", 3, 0},
        {"streamed", 4, memory_for_batches(100, 100, 320, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        query_fixture f({column("x", counting(100, 1000), 99)});
        // Each entry gives the source alias, the column and the row to sample, matching the two
        // DATA calls in the query.
        f.context.data_calls = {{"", "x", 90}, {"", "x", 5}};
        const auto statement = f.compile("SELECT * FROM t WHERE x > DATA(x, 90) OR x < DATA(x, 5)");
        const auto bits = await(
            sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, {pool_of(c.threads), c.memory}));
        ASSERT_EQ(bits.size(), 1u);
        // DATA(x, 90) is 1090 and DATA(x, 5) is 1005.
        std::vector<std::int64_t> expected = {0, 1, 2, 3, 4};
        for (std::int64_t r = 91; r < 100; ++r) {
            expected.push_back(r);
        }
        EXPECT_EQ(set_bits(bits[0]), expected);

        // And beside the batches of the cache forms.
        const auto ordered = f.compile("SELECT * FROM t ORDER BY x - DATA(x, 90)");
        // The filter's figure would not give 64 here: its half, 321 * 64 = 20544 bytes, holds just
        // 42 rows at 481 bytes each.
        const std::uint64_t memory = c.threads == 3 ? 0 : memory_for_batches(100, 100, 480, 64);
        const auto caches =
            await(sqx::impl::run_impl<sqx::order_t<long>>(ordered, f.context, f.sources, {pool_of(c.threads), memory}));
        ASSERT_EQ(caches.size(), 1u);
        ASSERT_EQ(caches[0].records.size(), 100u);
        // The DATA sample takes the type of the column x the statement
        // reads, so the key keeps x's width instead of float32.
        EXPECT_EQ(std::get<std::int64_t>(caches[0].records[0].value), -90);
        // The keys run from 1000 - 1090 = -90 in row 0 to 1099 - 1090 = 9 in row 99.
        EXPECT_EQ(std::get<std::int64_t>(caches[0].records[99].value), 9);
    }
}

TEST(run_impl, without_referenced_columns_nothing_is_read_and_the_placeholder_has_every_row)
{
    installed_log log;
    query_fixture f({column("x", counting(70, 7))});
    f.context.data_calls = {{"", "x", 0}};
    const auto statement = f.compile("SELECT * FROM t WHERE DATA(x, 0) = 7");
    // The columns are cleared after the compile, which still sees x, so that the run has none to
    // read. The row count of 70 then comes from the sources, and the condition holds for each row
    // because the sampled value is 7.
    f.context.columns.clear();
    const sqx::impl::fetch_environment env{pool_of(4), std::uint64_t{1} << 30};
    const auto bits = await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, env));
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].size(), 70u);
    EXPECT_EQ(bits[0].count(), 70u);
    const auto caches = await(sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, env));
    ASSERT_EQ(caches.size(), 1u);
    ASSERT_EQ(caches[0].records.size(), 70u);
    EXPECT_EQ(caches[0].records[69].row, 69);
    EXPECT_TRUE(f.columns[0]->ranges().empty());
    // One line for each of the two runs. The DATA sample does not appear among the ranges of x
    // either, as it is not read through a range request.
    EXPECT_EQ(log->lines_starting("sqx fetch: "), (std::vector<std::string>{"sqx fetch: 0", "sqx fetch: 0"}));
}

// There is still one parameter set, so each form returns one result, which is itself empty.
TEST(run_impl, a_source_without_rows_gives_empty_results_of_every_form)
{
    query_fixture f({column("x", {})});
    const auto statement = f.compile("SELECT * FROM t WHERE x > 1 ORDER BY x");
    const sqx::impl::fetch_environment env{pool_of(4), std::uint64_t{1} << 30};
    const auto bits = await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, env));
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].size(), 0u);
    const auto caches = await(sqx::impl::run_impl<sqx::order_t<long>>(statement, f.context, f.sources, env));
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_TRUE(caches[0].records.empty());
    EXPECT_TRUE(caches[0].positions.empty());
}

TEST(run_impl, rows_past_the_shortest_source_column_are_neither_written_nor_computed)
{
    struct case_type {
        const char* name;
        std::int32_t threads;
        // Two figures, as the forms differ in overhead. For the filter, (200 + 320 * 70) / 70
        // rounds down to 322 bytes a row. The 70 rows are counted here and not the 200 of x,
        // giving batches of 64 and 6 rows.
        std::uint64_t filter_memory;
        std::uint64_t cache_memory;
    };
    // x has 200 rows, the source's other column 70: the statement has 70.
    const std::vector<case_type> cases = {
        {"one batch", 3, 0, 0},
        {"streamed", 4, memory_for_batches(70, 200, 320, 64), memory_for_batches(70, 200, 480, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        query_fixture f({column("x", counting(200), 199), column("short", counting(70), 0)});
        // Only x is referenced, while the short column stays in the source. The limit of 70 rows
        // must therefore come from the sources, not from the columns being read.
        f.context.columns = {f.columns[0]};
        const auto statement = f.compile("SELECT * FROM t WHERE x > 60 ORDER BY x");
        const auto bits = await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources,
                                                               {pool_of(c.threads), c.filter_memory}));
        ASSERT_EQ(bits.size(), 1u);
        EXPECT_EQ(bits[0].size(), 70u);
        EXPECT_EQ(set_bits(bits[0]), (std::vector<std::int64_t>{61, 62, 63, 64, 65, 66, 67, 68, 69}));
        const auto caches = await(sqx::impl::run_impl<sqx::order_t<long>>(statement, f.context, f.sources,
                                                                          {pool_of(c.threads), c.cache_memory}));
        ASSERT_EQ(caches.size(), 1u);
        EXPECT_EQ(caches[0].records.size(), 70u);
        EXPECT_EQ(ordered_rows(caches[0]), counting(70));
    }
}

TEST(run_impl, a_pool_without_workers_fails_instead_of_answering_empty)
{
    const std::string message = "The query pool has no worker threads to compute 10 rows on.";
    query_fixture f({column("x", counting(10))});
    const auto statement = f.compile("SELECT * FROM t WHERE x > 1 ORDER BY x");
    const sqx::impl::fetch_environment no_pool{async::queue{}, std::uint64_t{1} << 30};
    // Takes a promise of either result type and returns the message of the expected error. A run
    // that succeeds gives "no error", and an exception of another type escapes and fails the test.
    const auto text = [](auto promise) {
        try {
            (void)await(std::move(promise));
        } catch (const sqx::no_worker_threads& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(text(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, no_pool)), message);
    EXPECT_EQ(text(sqx::impl::run_impl<sqx::order_t<long>>(statement, f.context, f.sources, no_pool)), message);
    EXPECT_EQ(text(sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, no_pool)), message);
    // Nothing to read: the queued computation on no pool refuses as well.
    f.context.columns.clear();
    EXPECT_EQ(text(sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, no_pool)), message);
    EXPECT_EQ(text(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, no_pool)), message);
}

// The calls are not awaited, so the exceptions have to leave the call itself and not arrive
// through the promise.
TEST(run_impl, set_up_errors_are_thrown_to_the_caller)
{
    query_fixture f({column("x", counting(10))});
    const auto statement = f.compile("SELECT * FROM t WHERE x > 1");
    const sqx::impl::fetch_environment env{pool_of(4), std::uint64_t{1} << 30};
    // The column has rows 0 to 9, so row 10 is the first one out of range.
    f.context.data_calls = {{"", "x", 10}};
    EXPECT_THROW((void)sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, env), std::out_of_range);
    // The bad sample is removed so that the scalar parameter array is the one error left to
    // report.
    f.context.data_calls.clear();
    f.context.parameters = nd::array(std::int64_t{1});
    EXPECT_THROW((void)sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, env),
                 nd::invalid_operation);
}

// An array of length zero means zero parameter sets, so the outer list is empty, unlike a source
// without rows, which still gives one empty result.
TEST(run_impl, an_empty_parameter_array_gives_no_results)
{
    query_fixture f({column("x", counting(10))});
    const auto statement = f.compile("SELECT * FROM t WHERE x > 1 ORDER BY x");
    f.context.parameters = nd::impl::make_vector_array(icm::vector<std::int64_t>{});
    const sqx::impl::fetch_environment env{pool_of(4), std::uint64_t{1} << 30};
    EXPECT_TRUE(await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources, env)).empty());
    EXPECT_TRUE(await(sqx::impl::run_impl<sqx::all_t<long>>(statement, f.context, f.sources, env)).empty());
}

} // namespace
