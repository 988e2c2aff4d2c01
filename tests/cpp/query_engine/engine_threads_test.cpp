// The engine threads of PostgreSQL-dialect queries: the budget all queries
// share, the helpers a query borrows for its database, and whole sessions
// from several threads at once whose scans run in parallel, each result
// held against the rows worked out here and every thread count against the
// budget. Meant to run clean under ThreadSanitizer as well; every wait is
// bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "engine_fixture.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/query_session.hpp"
#include "query_engine/session/session_settings.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"

namespace {

using query_engine::engine_thread_budget;
using query_engine_test::await;
using query_engine_test::column_json;

// With a limit of 4 and one own thread in use, asking for 9 lends 4 - 1 = 3. An own thread is
// counted even when the budget is spent, which takes the count to 5, and from there nothing is
// lent until threads come back. The first query then hands back 4: its own thread and the 3 it was
// lent.
TEST(engine_threads, the_budget_lends_threads_only_within_its_limit)
{
    struct step {
        const char* name;
        // enter: count an own thread; take: ask for `count`; give: hand back.
        enum { enter, take, give } op;
        std::int32_t count;
        std::int32_t expected_result;
        std::int32_t expected_in_use;
    };
    const step steps[] = {
        {"a query's own thread", step::enter, 0, 0, 1},
        {"more than the limit leaves the limit", step::take, 9, 3, 4},
        {"a spent budget lends nothing", step::take, 1, 0, 4},
        {"a second query still counts its own thread", step::enter, 0, 0, 5},
        {"over the limit lends nothing", step::take, 2, 0, 5},
        {"the first query hands back its threads", step::give, 4, 0, 1},
        {"the second query is lent the rest", step::take, 5, 3, 4},
        {"nothing asked, nothing lent", step::take, 0, 0, 4},
        {"a negative ask lends nothing", step::take, -3, 0, 4},
        {"everything handed back", step::give, 4, 0, 0},
    };
    engine_thread_budget budget(4);
    EXPECT_EQ(budget.limit(), 4);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Stays 0 for the steps that return nothing, which is why their rows expect 0.
        std::int32_t result = 0;
        switch (s.op) {
        case step::enter: budget.enter(); break;
        case step::take: result = budget.take(s.count); break;
        case step::give: budget.give_back(s.count); break;
        }
        EXPECT_EQ(result, s.expected_result);
        EXPECT_EQ(budget.in_use(), s.expected_in_use);
    }
    // The count in use reached 5 when the second query entered, yet the peak is 4: it follows what
    // is in use when threads are lent and not the own threads that must run anyway.
    EXPECT_EQ(budget.peak_taken(), 4);
    // A limit of zero is raised to one.
    EXPECT_EQ(engine_thread_budget(0).limit(), 1);
}

TEST(engine_thread_budget_death, handing_back_more_than_is_in_use_aborts)
{
    // A second hand-back of the same threads is a counting fault, not a
    // clamp: it would let later queries take more threads than the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    engine_thread_budget budget(4);
    budget.enter();
    EXPECT_EQ(budget.take(2), 2);
    // Returns the own thread and the two lent ones, which brings the count to exactly zero, so the
    // next hand-back has nothing to cover it.
    budget.give_back(3);
    EXPECT_EQ(budget.in_use(), 0);
    EXPECT_DEATH(budget.give_back(1), "engine threads are handed back no more often");
}

TEST(engine_threads, a_scan_asks_one_thread_per_131072_rows)
{
    // The count is rounded up: 1,000,000 rows are 7.6 shares and ask for 8, and 1,048,577 are one
    // row more than 8 shares and ask for 9. An empty scan still asks for one thread. The last case
    // would be 2^45 threads and is held at the largest 32-bit value.
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {0, 1},      {1, 1},         {65537, 1},     {131072, 1},
        {131073, 2}, {1'000'000, 8}, {1'048'577, 9}, {std::int64_t{1} << 62, 2147483647},
    };
    for (const auto& [rows, wanted] : cases) {
        SCOPED_TRACE(rows);
        EXPECT_EQ(query_engine::wanted_engine_threads(rows), wanted);
    }
}

TEST(engine_threads, threads_taking_and_handing_back_at_once_never_pass_the_limit)
{
    engine_thread_budget budget(5);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    // Eight threads against a limit of 5: the own threads alone can pass the limit, so lending has
    // to cope with a count that is already over it.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Seeding by thread number gives each thread its own sequence of asks, and the same
            // one on every run.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < 2000; ++round) {
                budget.enter();
                const auto taken = budget.take(static_cast<std::int32_t>(random() % 6));
                // The caller's own thread is already counted, so at most 5 - 1 = 4 can ever be
                // lent to it.
                if (taken > 4) {
                    passed = true;
                }
                // The one added is the own thread counted by enter; leaving it out would keep the
                // count from returning to zero.
                budget.give_back(taken + 1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(passed.load());
    EXPECT_LE(budget.peak_taken(), 5);
    EXPECT_EQ(budget.in_use(), 0);
}

// A database made as the sessions make theirs, with a table of `rows` ids.
struct engine_database {
    // Fills the table with the ids 0 to rows - 1, so the sums can be worked out without asking the
    // engine.
    explicit engine_database(std::int64_t rows)
    {
        auto config = query_engine::make_session_config();
        database = std::make_unique<duckdb::DuckDB>(":memory:", config.get());
        connection = std::make_unique<duckdb::Connection>(*database);
        connection->Query("CREATE TABLE t AS SELECT range AS id FROM range(" + std::to_string(rows) + ")");
    }
    // Sums of the ids by id % 7, as text, in group order.
    std::string grouped()
    {
        // The order by group makes the text independent of which thread finishes first.
        auto result = connection->Query("SELECT sum(id) FROM t GROUP BY id % 7 ORDER BY id % 7");
        // A fatal assertion cannot be used in a function that returns a value, so a failed query
        // is only recorded here.
        EXPECT_FALSE(result->HasError()) << result->GetError();
        std::string out;
        for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
            out += result->GetValue(0, r).ToString() + ",";
        }
        return out;
    }
    // Members are destroyed in reverse order, so the connection goes before the database it is
    // open on.
    std::unique_ptr<duckdb::DuckDB> database;
    std::unique_ptr<duckdb::Connection> connection;
};

// Builds the same text as the query, with the comma after the last sum too. Ten rows give
// "7,9,11,3,4,5,6,": group 0 holds 0 + 7, group 1 holds 1 + 8 and group 2 holds 2 + 9.
std::string expected_groups(std::int64_t rows)
{
    std::vector<std::int64_t> sums(7, 0);
    for (std::int64_t i = 0; i < rows; ++i) {
        sums[static_cast<std::size_t>(i % 7)] += i;
    }
    std::string out;
    for (const auto sum : sums) {
        out += std::to_string(sum) + ",";
    }
    return out;
}

TEST(engine_threads, helpers_run_a_querys_tasks_and_leave_its_database_when_it_ends)
{
    constexpr std::int64_t rows = 2'000'000;
    // The budget, the queue and the databases are declared before the query threads that refer to
    // them, so they outlive them.
    engine_thread_budget budget(4);
    async::bg_queue helpers(3);
    engine_database first(rows);
    engine_database second(rows);
    {
        // Creating the object counts the query's own thread and makes it findable through its
        // database; its end undoes both.
        query_engine::query_threads one(*first.database->instance, budget, helpers);
        EXPECT_EQ(query_engine::find_query_threads(*first.database->instance), &one);
        // The argument is the total wanted with the own thread included: of 9 asked the budget
        // allows 4, which is one own thread and three helpers.
        EXPECT_EQ(one.widen(9), 4);
        EXPECT_EQ(one.widen(2), 4) << "never lowered";
        {
            query_engine::query_threads two(*second.database->instance, budget, helpers);
            EXPECT_EQ(two.widen(4), 1) << "the budget is spent";
            // The first query has all 4 threads of the budget and the second still counts its own,
            // so 5 are in use.
            EXPECT_EQ(budget.in_use(), 5);
            // Both databases must give the right sums while one query has helpers and the other
            // runs alone, and repeating it uses the same helpers again.
            for (int round = 0; round < 3; ++round) {
                EXPECT_EQ(first.grouped(), expected_groups(rows));
                EXPECT_EQ(second.grouped(), expected_groups(rows));
            }
        }
        // The second query has ended and given back its one thread; the first still holds its
        // four.
        EXPECT_EQ(budget.in_use(), 4);
        EXPECT_EQ(query_engine::find_query_threads(*second.database->instance), nullptr);
    }
    EXPECT_EQ(budget.in_use(), 0);
    EXPECT_EQ(query_engine::find_query_threads(*first.database->instance), nullptr);
    // Without helpers the query's own thread runs every task.
    EXPECT_EQ(first.grouped(), expected_groups(rows));
    EXPECT_LE(budget.peak_taken(), budget.limit());
}

// Runs `body(t)` on four threads at once, t = 0..3, and waits for them.
template <class Body>
void on_four_threads(const Body& body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The body can be captured by reference because the function joins every thread before it
        // returns.
        threads.emplace_back([&body, t] { body(t); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(engine_threads, helpers_lent_and_stopped_at_once_by_many_queries_leave_every_database)
{
    // Four queries with a thread of their own leave 6 - 4 = 2 to lend while all of them are live,
    // so the queries compete for helpers.
    engine_thread_budget budget(6);
    async::bg_queue helpers(5);
    std::atomic<int> wrong{0};
    on_four_threads([&](int) {
        // Each thread has its own database; only the budget and the helper queue are shared.
        engine_database db(300'000);
        for (int round = 0; round < 6; ++round) {
            query_engine::query_threads lent(*db.database->instance, budget, helpers);
            lent.widen(6);
            // Stopped at once half the time, before the helpers start.
            if (round % 2 == 0 && db.grouped() != expected_groups(300'000)) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(budget.in_use(), 0);
    EXPECT_LE(budget.peak_taken(), 6);
}

// Waits until `budget` counts `count` threads in use, for at most 10 s;
// whether it did.
bool settles_at(const engine_thread_budget& budget, std::int32_t count)
{
    // Helpers leave on their own threads, so the count falls some time after the release. The
    // deadline keeps a helper that never leaves from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (budget.in_use() != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    // Reads the count once more, so a value reached just at the deadline still passes.
    return budget.in_use() == count;
}

TEST(engine_threads, released_helpers_leave_the_query_and_later_ones_are_lent_afresh)
{
    constexpr std::int64_t rows = 2'000'000;
    engine_thread_budget budget(4);
    async::bg_queue helpers(3);
    engine_database db(rows);
    {
        query_engine::query_threads lent(*db.database->instance, budget, helpers);
        EXPECT_FALSE(lent.releases_after_scan()) << "until the plan says so";
        EXPECT_EQ(lent.widen(4), 4);
        EXPECT_EQ(db.grouped(), expected_groups(rows));
        lent.release_helpers();
        // The query stops counting its helpers at once, while the budget gets each thread back
        // only when that helper has left, hence the bounded wait below.
        EXPECT_EQ(lent.threads(), 1);
        // Each helper hands its thread back as it leaves, asleep or not.
        EXPECT_TRUE(settles_at(budget, 1)) << budget.in_use();
        EXPECT_EQ(db.grouped(), expected_groups(rows)) << "the query's own thread runs every task";
        lent.release_helpers();
        EXPECT_EQ(budget.in_use(), 1) << "a second release has nothing to let go";
        // Asking for 3 after a release gives 3 and not the earlier 4: one own thread and two newly
        // lent. The rule that widening never lowers the number covers only helpers still held.
        EXPECT_EQ(lent.widen(3), 3) << "released helpers no longer count";
        EXPECT_EQ(budget.in_use(), 3);
        EXPECT_EQ(db.grouped(), expected_groups(rows));
    }
    EXPECT_EQ(budget.in_use(), 0);
    EXPECT_EQ(query_engine::find_query_threads(*db.database->instance), nullptr);
}

TEST(engine_threads, helpers_released_while_they_run_a_query_leave_it_whole)
{
    engine_thread_budget budget(6);
    async::bg_queue helpers(5);
    std::atomic<int> wrong{0};
    on_four_threads([&](int t) {
        engine_database db(300'000);
        for (int round = 0; round < 6; ++round) {
            query_engine::query_threads lent(*db.database->instance, budget, helpers);
            lent.widen(6);
            // Released from another thread while the query runs, now and
            // then before it starts, and widened again on some rounds.
            std::thread releaser([&] {
                lent.release_helpers();
                // The threads widen again on different rounds: thread 0 on rounds 0 and 3, thread
                // 1 on rounds 2 and 5.
                if ((round + t) % 3 == 0) {
                    lent.widen(3);
                }
            });
            // The release can fall before, during or after this query; the sums must be the same
            // in each case.
            if (db.grouped() != expected_groups(300'000)) {
                ++wrong;
            }
            releaser.join();
            // With the releaser joined, the number of threads no longer changes, and the database
            // must still answer correctly with whatever it was left.
            if (db.grouped() != expected_groups(300'000)) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(budget.in_use(), 0);
    EXPECT_LE(budget.peak_taken(), 6);
}

// A view of `rows` rows: id i, and g = i % 7.
std::shared_ptr<heimdall::dataset_view> numbers_view(std::int64_t rows)
{
    icm::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
    std::iota(ids.begin(), ids.end(), 0);
    icm::vector<std::int64_t> groups;
    for (std::int64_t i = 0; i < rows; ++i) {
        groups.push_back(i % 7);
    }
    // Each row is a single int64, so the type has an empty shape; the number of rows belongs to
    // the arrays below.
    const auto scalar = morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    // The order matters to callers that read by position: id is column 0 and g is column 1.
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{rows}), scalar));
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "g", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(groups), icm::shape{rows}), scalar));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

class engine_threads_sessions : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the sessions need the dataset services
    // in place.
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }
};

TEST_F(engine_threads_sessions, sessions_of_several_threads_scan_in_parallel_within_the_budget)
{
    constexpr std::int64_t rows = 300'000;
    const auto view = numbers_view(rows);
    std::string sums;
    std::string counts;
    {
        // The expected values are computed in plain loops, so the engine is not checked against
        // itself.
        std::vector<std::int64_t> s(7, 0);
        for (std::int64_t i = 0; i < rows; ++i) {
            s[static_cast<std::size_t>(i % 7)] += i;
        }
        for (std::size_t k = 0; k < 7; ++k) {
            sums += (k == 0 ? "" : ",") + std::to_string(s[k]);
            // The rows left over after dividing by 7 go to the lowest groups. 300,000 = 7 * 42,857
            // + 1, so group 0 has 42,858 rows and the others 42,857.
            counts +=
                (k == 0 ? "" : ",") + std::to_string(rows / 7 + (static_cast<std::int64_t>(k) < rows % 7 ? 1 : 0));
        }
    }
    const auto threes = std::to_string(rows / 7 + (3 < rows % 7 ? 1 : 0));
    std::string late_ids = "[";
    // Starts at the bound used in the query's WHERE clause. 299,000 leaves 2 when divided by 7, so
    // the first id in the list is 299,001.
    for (std::int64_t i = 299'000; i < rows; ++i) {
        if (i % 7 == 3) {
            late_ids += (late_ids.size() == 1 ? "" : ",") + std::to_string(i);
        }
    }
    late_ids += "]";
    // This is the budget of the whole process, the one the sessions themselves draw on, and not a
    // local one as in the tests above.
    auto& budget = query_engine::engine_threads();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All threads open sessions on the same view at once, so reading it concurrently is part
        // of the test.
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                const auto result = await(query_engine::open_session(
                    view, "SELECT g, count(*) AS n, sum(id) AS s FROM morvenic GROUP BY g ORDER BY g", "morvenic"));
                if (column_json(*result, 1) != "[" + counts + "]" || column_json(*result, 2) != "[" + sums + "]") {
                    ++wrong;
                }
                // The query has no ORDER BY, yet its ids are compared in ascending order, so a
                // parallel scan has to keep the order of the rows.
                const auto kept = await(query_engine::open_session(
                    view, "SELECT id FROM morvenic WHERE g = 3 AND id >= 299000", "morvenic"));
                if (column_json(*kept, 0) != late_ids) {
                    ++wrong;
                }
                // An aggregate of no group lets its helpers go at the end of
                // the scan.
                const auto counted =
                    await(query_engine::open_session(view, "SELECT count(*) FROM morvenic WHERE g = 3", "morvenic"));
                if (column_json(*counted, 0) != "[" + threes + "]") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The peak covers the life of the process, so lending in earlier sessions is held to the limit
    // too.
    EXPECT_LE(budget.peak_taken(), budget.limit());
    EXPECT_EQ(budget.in_use(), 0);
}

// A light plan whose last row is slow to work out answers, and every thread
// it took is back once it has. That its other helpers leave while that row
// is worked on is a matter of how they are scheduled: `make bench` reports
// how long before the answer they had gone.
TEST_F(engine_threads_sessions, a_light_plan_with_a_slow_last_row_answers_and_gives_back_every_thread)
{
    // At one thread per 131,072 rows this scan asks for 5 threads, so there are helpers to give
    // back.
    constexpr std::int64_t rows = 600'000;
    const auto view = numbers_view(rows);
    auto& budget = query_engine::engine_threads();
    // With a limit of 1 no helper could be lent and the test would show nothing.
    ASSERT_GE(budget.limit(), 2);
    // Only the last row does the heavy work: for it the repeat count comes to exactly 40,000,000.
    // The count depends on id, so it cannot be worked out ahead as a constant. The md5 text has 32
    // characters and the other rows give 0, so the maximum is 32.
    const auto result = await(query_engine::open_session(
        view,
        "SELECT count(*) AS n, max(CASE WHEN id = " + std::to_string(rows - 1) + " THEN length(md5(repeat('x', id - " +
            std::to_string(rows - 1) + " + 40000000))) ELSE 0 END) AS m FROM morvenic",
        "morvenic"));
    ASSERT_EQ(column_json(*result, 0), "[" + std::to_string(rows) + "]");
    ASSERT_EQ(column_json(*result, 1), "[32]");
    EXPECT_LE(budget.peak_taken(), budget.limit());
    EXPECT_EQ(budget.in_use(), 0);
}

TEST_F(engine_threads_sessions, a_scan_failing_on_a_late_row_fails_the_session_and_the_next_one_answers)
{
    const auto view = numbers_view(300'000);
    // Repeating the pair shows that a failed session leaves nothing behind that disturbs the next
    // one on the same view.
    for (int round = 0; round < 3; ++round) {
        // The promise is not awaited: the error is expected from the call that opens the session,
        // with the engine's message after the dialect's prefix.
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] {
                      static_cast<void>(query_engine::open_session(
                          view,
                          "SELECT g, sum(CASE WHEN id = 299000 THEN error('late boom') ELSE id END) FROM morvenic "
                          "GROUP BY g",
                          "morvenic"));
                  }),
                  "morvenic pg dialect query failed: Invalid Input Error: late boom");
        EXPECT_EQ(column_json(*await(query_engine::open_session(view, "SELECT count(*) FROM morvenic", "morvenic")), 0),
                  "[300000]");
    }
    // A failed query must return its threads as a finished one does; otherwise later queries would
    // be lent fewer.
    EXPECT_EQ(query_engine::engine_threads().in_use(), 0);
}

} // namespace
