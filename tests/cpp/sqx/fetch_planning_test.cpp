/*
 * Checks the planning steps around a query's fetch: how many rows go into a batch, how many rows
 * and parameter sets a statement has, and how a whole view is read at once. The first two tests
 * run tables of named cases under SCOPED_TRACE, so that a failure tells its case. The view tests
 * put recording columns into a memory dataset, combine chosen ones into a view and await the
 * batch. The columns then report which ranges were read, or supply the failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/fetch_support.hpp"
#include "sqx/flow/fetch_planning.hpp"
#include "support/await_promise.hpp"

namespace {

using fetch_test::column;
using fetch_test::counting;
using fetch_test::query_fixture;
using test_support::await;

TEST(plan_batch_size, fills_half_the_memory_capped_floored_and_word_aligned_for_filters)
{
    // The calculated size is half the memory divided by the bytes per row, rounded down. A row
    // costs its share of the view's bytes plus 480, or plus 320 for a filter. The actual size is
    // what the cap, the floor and the filter's rounding to 64 make of it.
    struct case_type {
        const char* name;
        std::uint64_t memory;
        std::uint64_t bytes;
        std::int64_t rows;
        bool filter;
        std::int64_t calculated;
        std::int64_t actual;
    };
    // Half of 16 GiB is 8589934592 bytes, which at 1320 bytes a row holds 6507526 rows, so the cap
    // of 2000000 applies. The cap is itself a multiple of 64 and keeps filter batches aligned.
    const std::uint64_t gib16 = std::uint64_t{16} << 30;
    const std::vector<case_type> cases = {
        // per row (1,000,000,001 + 320,000,000) / 1,000,000 = 1320 bytes.
        {"a large filter batch is capped", gib16, 1000000001, 1000000, true, 6507526, 2000000},
        // per row 1 + 480 bytes; half the memory holds 100 rows.
        {"values form keeps the size", 2 * 481 * 100, 1, 1, false, 100, 100},
        {"filter form rounds up to a word", 2 * 321 * 100, 1, 1, true, 100, 128},
        {"a filter size on a word stays", 2 * 321 * 128, 1, 1, true, 128, 128},
        {"a row beyond memory still gives one row", 0, 1, 1, false, 0, 1},
        {"a row beyond memory gives one filter word", 0, 1, 1, true, 0, 64},
        {"huge rows in little memory", 1000, 1u << 30, 10, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = sqx::impl::plan_batch_size(c.memory, c.bytes, c.rows, c.filter);
        EXPECT_EQ(plan.calculated, c.calculated);
        EXPECT_EQ(plan.actual, c.actual);
    }
}

// The minimum runs over the columns of each source and then over the sources.
TEST(statement_row_count, is_the_shortest_source_by_its_shortest_column)
{
    using views = std::vector<std::shared_ptr<heimdall::column_view>>;
    const auto dataset = [](views v) { return std::make_shared<test_columns::memory_dataset>(std::move(v)); };
    struct case_type {
        const char* name;
        sqx::table sources;
        std::int64_t rows;
    };
    std::vector<case_type> cases;
    cases.push_back({"no source", {}, 0});
    {
        sqx::table t;
        t.datasets["a"] = dataset({column("x", counting(10))});
        t.datasets["b"] = dataset({column("y", counting(7))});
        cases.push_back({"sources of 10 and 7 rows", t, 7});
    }
    {
        sqx::table t;
        t.datasets["a"] = dataset({column("x", counting(5)), column("y", counting(9)), column("z", counting(7))});
        cases.push_back({"columns of 5, 9 and 7 rows", t, 5});
    }
    {
        // A source without columns counts as 0 rows and pulls the statement down to 0, although
        // the other source has 5.
        sqx::table t;
        t.datasets["a"] = dataset({column("x", counting(5))});
        t.datasets["b"] = dataset({});
        cases.push_back({"a source without columns", t, 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqx::impl::statement_row_count(c.sources), c.rows);
    }
}

TEST(parameter_set_count, counts_the_rows_of_the_parameter_array)
{
    // A default-constructed array still counts as one set, whereas an array of length zero counts
    // as none.
    EXPECT_EQ(sqx::impl::parameter_set_count(nd::array()), 1u);
    EXPECT_EQ(sqx::impl::parameter_set_count(nd::impl::make_vector_array(icm::vector<std::int64_t>{4, 5, 6})), 3u);
    EXPECT_EQ(sqx::impl::parameter_set_count(nd::impl::make_vector_array(icm::vector<std::int64_t>{})), 0u);
    try {
        (void)sqx::impl::parameter_set_count(nd::array(std::int64_t{3}));
        ADD_FAILURE() << "a scalar parameter array was counted";
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(std::string(e.what()).find("Can't get size of scalar array."), std::string::npos) << e.what();
    }
}

TEST(fetch_whole_view, reads_every_column_over_its_own_length)
{
    auto x = column("x", counting(3, 10));
    auto y = column("y", counting(5, 20));
    sqx::table t;
    t.datasets[""] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{x, y});
    // The batch follows the order of this list, so y comes first.
    const auto view = sqx::impl::make_combined_view(t, {y, x});
    ASSERT_EQ(view->columns_count(), 2);
    const auto batch = await(sqx::impl::fetch_whole_view(*view, std::numeric_limits<std::int32_t>::max(), {}, {}));
    EXPECT_EQ(batch.offset, 0);
    ASSERT_EQ(batch.columns.size(), 2u);
    EXPECT_EQ(batch.columns[0].name, "y");
    EXPECT_EQ(batch.columns[0].data.size(), 5u);
    // y starts at 20, so its fifth value is 24. It is present although x ends after three rows:
    // nothing is cut to the shortest column.
    EXPECT_EQ(batch.columns[0].data[4].value<std::int64_t>(0), 24);
    EXPECT_EQ(batch.columns[1].name, "x");
    EXPECT_EQ(batch.columns[1].data.size(), 3u);
    EXPECT_EQ(x->ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}}));
}

TEST(fetch_whole_view, a_failed_column_fails_the_batch)
{
    auto x = column("x", counting(3));
    // No read starts before row 0, so this makes each read of x fail.
    x->fail_from = 0;
    sqx::table t;
    t.datasets[""] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{x});
    const auto view = sqx::impl::make_combined_view(t, {x});
    EXPECT_THROW((void)await(sqx::impl::fetch_whole_view(*view, 1, {}, {})), fetch_test::read_failure);
}

} // namespace
