/*
 * Takes queries from their text through parsing, compiling and the strategy that
 * select_execution_context picks, then checks the rows and, in some tests, the strategy name in
 * the log. No test flow is passed in, so the stages run on the queues that the fixture installs,
 * and the tests have to use that fixture. compile_with_context builds the statement and its
 * context from a table's columns, the run hands back a promise of output tables, and rows_of reads
 * the column r as source row numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"

#include "sqx/compile/exception.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "strategy_fixture.hpp"

namespace {

using namespace strategy_test;

// A main queue and a general pool of the test's own, as a process has
// them; the previous ones come back once the main queue has run what it
// holds.
class strategy_end_to_end : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before the calls below replace them, so that TearDown can put them back.
        previous_main_ = async::current_main_queue();
        previous_pool_ = async::general_bg_queue();
        async::set_current_main_queue(async::main_queue());
        async::set_general_bg_queue(async::bg_queue(2));
    }
    void TearDown() override
    {
        // A marker waits for the work queued ahead of it. Work which that work submits in turn
        // lands behind the marker, so the drain is repeated.
        for (int pass = 0; pass < 3; ++pass) {
            // The task shares ownership of the promise: the wait can wake up while set_value is
            // still returning, and a promise local to this loop could then be destroyed under it.
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        // Restored after the drain, so that leftover stages still find the queues they were
        // started on.
        async::set_current_main_queue(previous_main_);
        async::set_general_bg_queue(previous_pool_);
    }

private:
    async::queue previous_main_;
    async::queue previous_pool_;
};

// The two belong together: the context is filled first, the statement is compiled against it, and
// the run takes both.
struct compiled_query {
    query_core::statement statement;
    sqx::parsing_context context;
};

// The statement and the context it was compiled in, over every column of
// the table's sources, as the executor hands them on.
compiled_query compile_with_context(const std::string& query, const sqx::table& t)
{
    compiled_query q;
    for (const auto& [alias, view] : t.datasets) {
        for (std::int32_t i = 0; i < view->columns_count(); ++i) {
            q.context.columns.push_back(view->get_column_view(i));
        }
    }
    // The false says that the query comes without parameters.
    q.statement = sqx::impl::compile_statement(*sqx::impl::parse_query(query, false), q.context);
    return q;
}

struct run_case {
    std::string query;
    // The strategy name that follows "Execution context - " in the log.
    std::string logged;
    std::vector<std::int64_t> rows;
};

TEST_F(strategy_end_to_end, every_context_computes_its_rows_over_the_query_data_flow)
{
    // In numbered_source a is ten times the row and b is the row modulo 3. So a > 25 starts at row
    // 3, and LIMIT 2 OFFSET 1 then leaves rows 4 and 5. Ties keep source order: ORDER BY b lists
    // 0, 3, 6, 9 before 1, 4, 7. Adding a LIMIT to an ordering moves it from only_order_by to
    // full_linear_scan.
    const std::vector<run_case> cases = {
        {"SELECT * FROM t", "no_compute", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"SELECT * FROM t LIMIT 3 OFFSET 2", "no_compute", {2, 3, 4}},
        {"SELECT * FROM t WHERE a > 25", "only_predicate", {3, 4, 5, 6, 7, 8, 9}},
        {"SELECT * FROM t WHERE a > 25 LIMIT 2 OFFSET 1", "only_predicate", {4, 5}},
        {"SELECT * FROM t WHERE NOT (a > 25) AND b = 1", "only_predicate", {1}},
        {"SELECT * FROM t WHERE b = 2 OR a < 15", "only_predicate", {0, 1, 2, 5, 8}},
        {"SELECT * FROM t ORDER BY a DESC", "only_order_by", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"SELECT * FROM t ORDER BY b", "only_order_by", {0, 3, 6, 9, 1, 4, 7, 2, 5, 8}},
        {"SELECT * FROM t ORDER BY b LIMIT 5", "full_linear_scan", {0, 3, 6, 9, 1}},
        {"SELECT * FROM t ORDER BY a DESC LIMIT 3", "full_linear_scan", {9, 8, 7}},
    };
    const sqx::table t = table_of({{"t", numbered_source(10)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto q = compile_with_context(c.query, t);
        // A new sink for each case, installed after compiling, so that the first line it holds
        // comes from this run.
        scoped_sink log;
        const auto tables = test_support::await(sqx::impl::select_execution_context(q.statement, q.context, t));
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(rows_of(tables[0]), c.rows);
        EXPECT_EQ(log.sink->lines().front(), "Execution context - " + c.logged);
    }
}

TEST_F(strategy_end_to_end, group_by_alone_yields_one_row_per_group)
{
    const sqx::table t = table_of({{"t", numbered_source(10)}});
    const auto q = compile_with_context("SELECT * FROM t GROUP BY b", t);
    scoped_sink log;
    const auto tables = test_support::await(sqx::impl::select_execution_context(q.statement, q.context, t));
    ASSERT_EQ(tables.size(), 1u);
    // b takes the values 0, 1 and 2 over the ten rows, which makes three groups.
    EXPECT_EQ(tables[0].datasets.begin()->second->get_column_view(0)->size(), 3);
    EXPECT_EQ(log.sink->lines().front(), "Execution context - only_group_by");
}

TEST_F(strategy_end_to_end, queries_started_from_several_threads_at_once_keep_their_own_rows)
{
    // Each thread runs its own statements over sources it shares with the
    // others; the stages of all of them meet on the one main queue and pool.
    const sqx::table t = table_of({{"t", numbered_source(200)}});
    const std::vector<std::string> queries = {"SELECT * FROM t WHERE a > 1900", "SELECT * FROM t ORDER BY a DESC",
                                              "SELECT * FROM t ORDER BY b LIMIT 3", "SELECT * FROM t LIMIT 2 OFFSET 7",
                                              "SELECT * FROM t WHERE NOT (a > 20) AND b = 1"};
    // The empty entry marks the full descending order, which is checked by its size and first row
    // instead of 200 listed numbers. Row 190 has a = 1900 and so misses a > 1900, which makes 191
    // the first match.
    const std::vector<std::vector<std::int64_t>> expected = {
        {191, 192, 193, 194, 195, 196, 197, 198, 199}, {}, {0, 3, 6}, {7, 8}, {1}};
    // Compiled before any thread starts, so the vector no longer grows while the threads read from
    // it.
    std::vector<compiled_query> compiled;
    for (const auto& q : queries) {
        compiled.push_back(compile_with_context(q, t));
    }
    std::vector<std::thread> threads;
    // One slot per thread, allocated up front, so each thread writes its own string without a
    // lock.
    std::vector<std::string> failures(8);
    for (std::size_t k = 0; k < failures.size(); ++k) {
        threads.emplace_back([&, k] {
            // An exception that left the thread function would end the process, so its text is
            // kept and reported after the join.
            try {
                for (int round = 0; round < 10; ++round) {
                    // Thread k starts at query k modulo 5 and moves on by one each round, so
                    // different queries overlap and ten rounds run each query twice per thread.
                    const std::size_t i = (k + static_cast<std::size_t>(round)) % compiled.size();
                    const auto tables = test_support::await(
                        sqx::impl::select_execution_context(compiled[i].statement, compiled[i].context, t));
                    const auto rows = rows_of(tables.at(0));
                    const bool ok =
                        expected[i].empty() ? rows.size() == 200 && rows.front() == 199 : rows == expected[i];
                    if (!ok) {
                        failures[k] = "wrong rows for " + queries[i];
                        return;
                    }
                }
            } catch (const std::exception& e) {
                failures[k] = e.what();
            }
        });
    }
    // The slots may be read once the threads that write them have ended.
    for (auto& th : threads) {
        th.join();
    }
    for (const auto& f : failures) {
        EXPECT_EQ(f, "");
    }
}

TEST_F(strategy_end_to_end, a_filter_with_ordering_is_applied_before_the_ordering)
{
    const sqx::table t = table_of({{"t", numbered_source(10)}});
    struct filter_case {
        std::string query;
        std::vector<std::int64_t> rows;
    };
    // a > 55 starts at row 6, as row 5 has a = 50. In the second case rows 3 to 9 remain, and
    // their b values 0, 1 and 2 group them as 3, 6, 9, then 4, 7, then 5, 8.
    const std::vector<filter_case> cases = {
        {"SELECT * FROM t WHERE a > 55 ORDER BY a DESC", {9, 8, 7, 6}},
        {"SELECT * FROM t WHERE a > 25 ORDER BY b", {3, 6, 9, 4, 7, 5, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto q = compile_with_context(c.query, t);
        const auto tables = test_support::await(sqx::impl::select_execution_context(q.statement, q.context, t));
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(rows_of(tables[0]), c.rows);
    }
}

TEST_F(strategy_end_to_end, a_missing_column_in_where_fails_the_run)
{
    const sqx::table t = table_of({{"t", numbered_source(4)}});
    auto q = compile_with_context("SELECT * FROM t WHERE a > 1", t);
    // The leaf reads a column the sources do not have.
    const sqx::table other = table_of({{"t", dataset({int_column("r", {0, 1, 2, 3})})}});
    // Started outside the lambda, so the error has to arrive through the promise; one thrown
    // directly by this call would escape thrown_text and fail the test.
    auto out = sqx::impl::select_execution_context(q.statement, q.context, other);
    EXPECT_EQ(test_support::thrown_text<sqx::tensor_does_not_exist>([&] { test_support::await(std::move(out)); }),
              "Tensor \"a\" does not exist in the dataset. If \"a\" is referring to a string value, not a tensor, "
              "please wrap it in single quotes.");
}

} // namespace
