/*
 * Checks how a batch of rows becomes filter bits and ordered caches on a pool of threads. Rows are
 * planned into chunks and cut at a row limit; filters then write one bit per row into a vector per
 * parameter set, and orders give one cache per parameter set, with records and the positions that
 * sort them. Rows are numbered from the batch's offset, so bits, records and limits speak of
 * absolute rows, not of places in the batch. Results and errors arrive through promises, which the
 * tests await.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "async/bg_queue.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/fetch_support.hpp"
#include "sqx/flow/compute_batch.hpp"
#include "support/await_promise.hpp"

namespace {

using fetch_test::column;
using fetch_test::counting;
using fetch_test::query_fixture;
using fetch_test::set_bits;
using test_support::await;

const async::queue& pool()
{
    static const async::queue four = async::bg_queue(4);
    return four;
}

// A batch of one column x whose first row has the number offset. The values are independent of it;
// callers that want x to equal the row number pass values counted from the same offset.
morvenic_core::batch int_batch(const std::vector<std::int64_t>& values, std::int64_t offset)
{
    morvenic_core::batch batch;
    batch.columns.push_back(
        {"x", nd::impl::make_vector_array(icm::vector<std::int64_t>(values.begin(), values.end()))});
    batch.offset = offset;
    return batch;
}

// A 64-bit key of (row, parameter set): `key(row, k)`, as a range functor.
template <typename F>
query_core::generic_functor<std::int64_t> int64_key(F key)
{
    query_core::generic_functor<std::int64_t>::range_functor f;
    // Answers a whole range at once with one value per row. position(i) is the absolute row, so a
    // key doesn't depend on how the batch was cut into chunks.
    f.function = [key](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) {
        icm::vector<std::int64_t> values;
        for (std::size_t i = 0; i < range.size(); ++i) {
            values.push_back(key(range.position(i), k));
        }
        return values;
    };
    return query_core::generic_functor<std::int64_t>(std::move(f));
}

// Lists rows in sorted order by following the positions; the records themselves may lie in another
// order.
std::vector<std::int64_t> ordered_rows(const sqx::query_result_cache<sqx::order_t<long>>& cache)
{
    std::vector<std::int64_t> out;
    for (auto p : cache.positions) {
        out.push_back(cache.records[static_cast<std::size_t>(p)].row);
    }
    return out;
}

// 100 rows on 8 workers round up to 13 a chunk, 8 chunks. For a filter the size is rounded up
// further to a multiple of 64, so 13 becomes 64 and 2 chunks are enough. No rows or no workers
// give a plan of zeros.
TEST(plan_chunks, splits_rows_over_the_workers)
{
    struct case_type {
        const char* name;
        std::int64_t rows;
        std::int32_t workers;
        bool filter;
        std::int64_t size;
        std::int64_t count;
        // The default of 1 puts no floor under the size. A larger one is rounded for filters too:
        // 300 becomes 320, and 1000 rows then make 4 chunks.
        std::int64_t min_chunk = 1;
    };
    const std::vector<case_type> cases = {
        {"100 rows on 8 threads", 100, 8, false, 13, 8},
        {"100 filter rows on 8 threads", 100, 8, true, 64, 2},
        {"3 rows on 8 threads", 3, 8, false, 1, 3},
        {"3 filter rows on 8 threads", 3, 8, true, 64, 1},
        {"1000 filter rows on 4 threads", 1000, 4, true, 256, 4},
        {"no workers", 100, 0, false, 0, 0},
        {"no filter workers", 100, 0, true, 0, 0},
        {"no rows", 0, 8, true, 0, 0},
        {"1000 filter rows, chunks of at least 16384", 1000, 15, true, 16384, 1, 16384},
        {"100000 filter rows on 15 threads, chunks of at least 16384", 100000, 15, true, 16384, 7, 16384},
        {"a minimum below the workers' share", 1000000, 15, true, 66688, 15, 16384},
        {"a minimum off the word size", 1000, 4, true, 320, 4, 300},
        {"a minimum without workers", 100, 0, true, 0, 0, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With 1,000,000 rows on 15 workers the share is 66,667, rounded up to 66,688 = 1042 * 64;
        // that is above the minimum of 16,384, which therefore changes nothing.
        const auto plan = sqx::impl::plan_chunks(c.rows, c.workers, c.filter, c.min_chunk);
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.count, c.count);
    }
}

// The limit is an absolute row number. A batch of 10 rows at offset 64 under limit 70 keeps rows
// 64 to 69, which is 6; under limit 60 the answer is 0, not a negative count.
TEST(batch_rows, is_the_first_column_cut_at_the_row_limit)
{
    struct case_type {
        const char* name;
        morvenic_core::batch batch;
        std::int64_t limit;
        std::int64_t rows;
    };
    const std::vector<case_type> cases = {
        {"no columns", morvenic_core::batch{}, 100, 0},
        {"inside the limit", int_batch(counting(10), 0), 100, 10},
        {"cut at the limit", int_batch(counting(10), 0), 4, 4},
        {"a later batch cut", int_batch(counting(10), 64), 70, 6},
        {"a batch wholly past the limit", int_batch(counting(10), 64), 60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqx::impl::batch_rows(c.batch, c.limit), c.rows);
    }
}

TEST(compute_predicates, packs_the_rows_of_any_chunk_alignment_and_keeps_other_bits)
{
    struct case_type {
        const char* name;
        std::int64_t offset;
        std::int64_t rows;
        // The length of the bit vectors, which may be less than the rows of the batch: with 130
        // rows and 100 bits, the rows from 100 on have no bit to go to.
        std::size_t bits;
    };
    const std::vector<case_type> cases = {
        {"a batch ending inside a word", 0, 100, 300},       {"a later batch of a partial word", 64, 37, 300},
        {"a batch starting inside a word", 10, 100, 300},    {"a batch of three rows", 128, 3, 300},
        {"a batch longer than the bit vector", 0, 130, 100}, {"many words", 0, 1000, 1000},
    };
    // The one-value column is there for compiling, which needs the name and type of x; the rows to
    // filter come from the batches built below.
    query_fixture f({column("x", counting(1))});
    const auto statement = f.compile("SELECT * FROM t WHERE x % 3 = 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every bit outside the batch starts set, so that a write outside
        // the batch's rows shows.
        auto bits = std::make_shared<sqx::impl::bit_vector_list>(2, icm::bit_vector(c.bits));
        std::vector<std::int64_t> expected;
        for (std::int64_t r = 0; r < static_cast<std::int64_t>(c.bits); ++r) {
            // Half-open: offset 64 with 37 rows covers rows 64 to 100. Rows 101 to 127 share a
            // 64-bit word with them and have to keep their bits.
            const bool in_batch = r >= c.offset && r < c.offset + c.rows;
            if (!in_batch) {
                for (auto& vector : *bits) {
                    vector.set(static_cast<std::size_t>(r));
                }
            }
            // A bit ends up set either because it was set beforehand outside the batch or because
            // the filter accepts its row.
            if (!in_batch || r % 3 == 1) {
                expected.push_back(r);
            }
        }
        // Counted from the offset, so x equals the row number and the filter agrees with r % 3 ==
        // 1 above.
        const std::vector<std::int64_t> values = counting(c.rows, c.offset);
        (void)await(sqx::impl::compute_predicates(
            pool(), statement.filter, std::make_shared<const morvenic_core::batch>(int_batch(values, c.offset)),
            std::make_shared<const query_core::data_map>(), bits));
        // The filter doesn't depend on the parameter set, so both vectors have to end up the same.
        for (const auto& vector : *bits) {
            EXPECT_EQ(vector.size(), c.bits);
            EXPECT_EQ(set_bits(vector), expected);
            // No bit past the size is ever set.
            const auto tail = vector.size() % 64;
            // For 300 bits the last word uses 300 % 64 = 44 of its bits, and the other 20 have to
            // be zero. A size that is a multiple of 64 has no spare bits to look at.
            if (tail != 0) {
                EXPECT_EQ(vector.words().back() >> tail, 0u);
            }
        }
    }
}

// A filter whose evaluation fails with `what` over any rows.
query_core::generic_functor<nd::array> failing_filter(std::string what)
{
    query_core::generic_functor<nd::array>::range_functor f;
    // The message is captured by copy because the functor outlives this call. The return type is
    // written out since a body that just throws would be deduced as void.
    f.function = [what](morvenic_core::sample_range, const query_core::data_map&, std::int64_t) -> nd::array {
        throw std::domain_error(what);
    };
    return query_core::generic_functor<nd::array>(std::move(f));
}

TEST(compute_predicates, a_failing_filter_fails_the_promise_and_the_next_batch_computes)
{
    struct case_type {
        const char* name;
        std::int64_t rows;
    };
    // One chunk, then a batch split into several chunk tasks.
    const std::vector<case_type> cases = {{"one chunk", 100}, {"several chunks", 100000}};
    // As above, the column serves the compiling; the batches bring their own rows.
    query_fixture f({column("x", counting(1))});
    const auto statement = f.compile("SELECT * FROM t WHERE x % 3 = 1");
    const auto none = std::make_shared<const query_core::data_map>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = std::make_shared<const morvenic_core::batch>(int_batch(counting(c.rows), 0));
        // The failing run and the good run after it share these bits, so whatever the first leaves
        // behind must not show in the result of the second.
        auto bits = std::make_shared<sqx::impl::bit_vector_list>(1, icm::bit_vector(static_cast<std::size_t>(c.rows)));
        // The error arrives through the promise, not thrown at the call.
        auto failed = sqx::impl::compute_predicates(pool(), failing_filter("no such value"), batch, none, bits);
        EXPECT_THROW((void)await(std::move(failed)), std::domain_error);
        (void)await(sqx::impl::compute_predicates(pool(), statement.filter, batch, none, bits));
        std::vector<std::int64_t> expected;
        // Rows 1, 4, 7, ...: those with x % 3 = 1, as x equals the row number in a batch at offset
        // 0.
        for (std::int64_t r = 1; r < c.rows; r += 3) {
            expected.push_back(r);
        }
        EXPECT_EQ(set_bits(bits->front()), expected);
    }
}

// Two parameter sets give two caches from one call, with separate keys for the same rows.
TEST(compute_batch_caches, keys_per_parameter_set_keep_64_bit_order_and_row_order_on_ties)
{
    query_core::statement statement;
    // Parameter set 0 orders rows ascending, set 1 descending; keys sit above
    // 2^24, where float keys would tie neighbours.
    const std::int64_t big = std::int64_t{1} << 40;
    // For set 1 a higher row has a smaller key, so ascending keys list the rows backwards.
    statement.order = int64_key([big](std::int64_t row, std::int64_t k) { return k == 0 ? big + row : big - row; });
    const auto caches = await(sqx::impl::compute_batch_caches<sqx::order_t<long>>(
        pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(101), 1000),
        std::make_shared<const query_core::data_map>(), 2, 5000));
    ASSERT_EQ(caches.size(), 2u);
    std::vector<std::int64_t> ascending = counting(101, 1000);
    std::vector<std::int64_t> descending(ascending.rbegin(), ascending.rend());
    EXPECT_EQ(ordered_rows(caches[0]), ascending);
    // Floats near 2^40 lie at least 65,536 apart, so as floats these 101 keys would all tie and
    // fall back to ascending rows. This check is the one that would notice.
    EXPECT_EQ(ordered_rows(caches[1]), descending);
    ASSERT_EQ(caches[0].records.size(), 101u);
    // Records stay in row order and the positions alone are sorted: record 5 is row 1000 + 5
    // whatever its key.
    EXPECT_EQ(caches[0].records[5].row, 1005);
    EXPECT_EQ(std::get<std::int64_t>(caches[0].records[1].value), big + 1001);

    // Ties across chunks keep row order.
    statement.order = int64_key([](std::int64_t row, std::int64_t) { return row % 2; });
    const auto tied = await(sqx::impl::compute_batch_caches<sqx::order_t<long>>(
        pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(9), 0),
        std::make_shared<const query_core::data_map>(), 1, 9));
    EXPECT_EQ(ordered_rows(tied.at(0)), (std::vector<std::int64_t>{0, 2, 4, 6, 8, 1, 3, 5, 7}));
}

TEST(compute_batch_caches, all_values_records_hold_group_order_and_weight_values)
{
    query_fixture f({column("x", counting(1))});
    // With x equal to the row number, the order value is the row and the weight is twice the row.
    auto statement = f.compile("SELECT * FROM t ORDER BY x SAMPLE BY x * 2");
    // GROUP BY a, b where a has no function: value 0 stays the integer 0.
    statement.group_by = {query_core::order_functor{},
                          int64_key([](std::int64_t row, std::int64_t) { return row / 10; })};
    // The record type all_t holds the group values and the weight beside the order value, so
    // several functors fill one record.
    const auto caches = await(sqx::impl::compute_batch_caches<sqx::all_t<long>>(
        pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(30, 100), 100),
        std::make_shared<const query_core::data_map>(), 1, 1000));
    ASSERT_EQ(caches.size(), 1u);
    ASSERT_EQ(caches[0].records.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const auto& record = caches[0].records[i];
        EXPECT_EQ(record.row, static_cast<long>(100 + i));
        ASSERT_EQ(record.values.size(), 2u);
        EXPECT_EQ(std::get<std::int32_t>(record.values[0]), 0);
        // Integer division: row 117 belongs to group 11.
        EXPECT_EQ(std::get<std::int64_t>(record.values[1]), static_cast<std::int64_t>((100 + i) / 10));
        EXPECT_EQ(std::get<std::int64_t>(record.value), static_cast<std::int64_t>(100 + i));
        EXPECT_DOUBLE_EQ(record.weight, 2.0 * static_cast<double>(100 + i));
    }
}

// With a LIMIT only the rows the output can show are kept, each record
// whole: the first OFFSET + LIMIT of the descending order (ties by
// descending row), listed in ascending order as the full sort lists them.
TEST(compute_batch_caches, a_limit_keeps_the_records_its_window_shows)
{
    query_fixture f({column("x", counting(1))});
    auto statement = f.compile("SELECT * FROM t ORDER BY x SAMPLE BY x * 2");
    // Replaces the compiled order with one full of ties: 30 rows share 7 keys, so which rows stay
    // depends on the tie rule as well.
    statement.order = int64_key([](std::int64_t row, std::int64_t) { return row % 7; });
    statement.group_by = {int64_key([](std::int64_t row, std::int64_t) { return row / 10; })};
    // Four workers cut the 30 rows into chunks of 8: each keeps its best 4.
    statement.offset = 1;
    // Skipping 1 row and showing 3 needs the first 4 rows of the order.
    statement.limit = 3;
    for (const bool descending : {true, false}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        statement.order_descending = descending;
        const auto caches = await(sqx::impl::compute_batch_caches<sqx::all_t<long>>(
            pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(30, 100), 100),
            std::make_shared<const query_core::data_map>(), 1, 1000));
        ASSERT_EQ(caches.size(), 1u);
        // Rows 100..129 by key row % 7; the four that come first.
        std::vector<std::int64_t> rows = counting(30, 100);
        // The expected window, worked out by sorting all rows. Descending, key 6 comes first with
        // rows 125, 118, 111, 104; ascending, key 0 comes first with rows 105, 112, 119, 126.
        std::sort(rows.begin(), rows.end(), [descending](std::int64_t a, std::int64_t b) {
            if (a % 7 != b % 7) {
                return descending ? a % 7 > b % 7 : a % 7 < b % 7;
            }
            return descending ? a > b : a < b;
        });
        // OFFSET 1 + LIMIT 3.
        rows.resize(4);
        const auto& cache = caches[0];
        // Fewer records than rows, in ascending order by key, ties by row.
        EXPECT_LT(cache.records.size(), 30u);
        std::vector<std::int64_t> listed;
        for (const auto p : cache.positions) {
            const auto& record = cache.records[static_cast<std::size_t>(p)];
            // The checks that follow compare whole records with their row, since dropping rows
            // must not pair a row with the values of another.
            listed.push_back(record.row);
            EXPECT_EQ(std::get<std::int64_t>(record.value), record.row % 7);
            ASSERT_EQ(record.values.size(), 1u);
            EXPECT_EQ(std::get<std::int64_t>(record.values[0]), record.row / 10);
            EXPECT_DOUBLE_EQ(record.weight, 2.0 * static_cast<double>(record.row));
        }
        // The list ascends by key and then by row in both directions; a descending order is read
        // from its end.
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](std::int64_t a, std::int64_t b) {
            return a % 7 != b % 7 ? a % 7 < b % 7 : a < b;
        }));
        // What the output shows first: the start of the list, or its end
        // read backwards.
        std::vector<std::int64_t> shown(listed.begin(), listed.end());
        if (descending) {
            std::reverse(shown.begin(), shown.end());
        }
        // The min keeps resize from growing the list: if fewer than 4 rows were kept, zeros would
        // be added to them.
        shown.resize(std::min<std::size_t>(shown.size(), 4));
        EXPECT_EQ(shown, rows);
    }
}

TEST(compute_batch_caches, without_order_positions_stay_in_row_order)
{
    query_fixture f({column("x", counting(1))});
    // No ORDER BY and no SAMPLE BY, so neither a key nor a weight is computed.
    const auto statement = f.compile("SELECT * FROM t");
    const auto caches = await(sqx::impl::compute_batch_caches<sqx::all_t<long>>(
        pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(50), 0),
        std::make_shared<const query_core::data_map>(), 1, 50));
    ASSERT_EQ(caches.size(), 1u);
    // The batch starts at row 0, so positions and row numbers are the same here.
    EXPECT_EQ(std::vector<std::int64_t>(caches[0].positions.begin(), caches[0].positions.end()), counting(50));
    // Without an order the value stays the int32 0, and without SAMPLE BY the weight stays 0.
    EXPECT_EQ(std::get<std::int32_t>(caches[0].records[7].value), 0);
    EXPECT_DOUBLE_EQ(caches[0].records[7].weight, 0.0);
}

TEST(compute_batch_caches, empty_inputs_and_faulty_keys)
{
    query_core::statement statement;
    const auto shared = std::make_shared<const query_core::statement>(statement);
    const auto none = std::make_shared<const query_core::data_map>();
    // No parameter sets: the list of caches is empty even though there are rows.
    EXPECT_TRUE(await(sqx::impl::compute_batch_caches<sqx::order_t<long>>(pool(), shared, int_batch(counting(5), 0),
                                                                          none, 0, 5))
                    .empty());
    // The opposite case: no rows but three parameter sets still give three caches, each to be
    // found by its set's index.
    const auto empty =
        await(sqx::impl::compute_batch_caches<sqx::order_t<long>>(pool(), shared, int_batch({}, 0), none, 3, 5));
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_TRUE(empty[2].records.empty());

    // A key that answers one value too few would leave a record unset.
    query_core::generic_functor<std::int64_t>::range_functor short_key;
    short_key.function = [](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t) {
        // The batch below has rows, so size() - 1 doesn't wrap around as it would for an empty
        // range.
        return icm::vector<std::int64_t>(range.size() - 1, 0);
    };
    statement.order = query_core::generic_functor<std::int64_t>(std::move(short_key));
    // The wrong length is reported as an error instead of giving a cache with a record that has no
    // key.
    EXPECT_THROW(
        (void)await(sqx::impl::compute_batch_caches<sqx::order_t<long>>(
            pool(), std::make_shared<const query_core::statement>(statement), int_batch(counting(8), 0), none, 1, 8)),
        std::length_error);
}

} // namespace
