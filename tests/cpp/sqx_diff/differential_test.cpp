// Random queries run by our query language and by DuckDB over the same
// random table, their results compared row by row. Each seed is one case:
// its table and its queries follow from the seed alone, so a failure
// reproduces from the seed printed with the query.

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx_diff/query_generator.hpp"
#include "sqx_diff/random_table.hpp"
#include "sqx_diff/result_rows.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace sqx_diff {
namespace {

struct seed_case {
    std::uint64_t seed;
    // 0, 1, a filter word of 64 rows and one past it, and a few thousand.
    std::size_t rows;
};

void PrintTo(const seed_case& c, std::ostream* os)
{
    *os << "seed " << c.seed << ", " << c.rows << " rows";
}

// Queries per seed: enough to reach every generator branch a few times.
constexpr int queries_per_seed = 80;

class differential : public ::testing::TestWithParam<seed_case> {
protected:
    test_support::process_queues queues_;
};

std::string show(const std::vector<row>& rows, std::optional<std::size_t> at)
{
    if (!at.has_value() || *at >= rows.size()) {
        return "(no row)";
    }
    return render(rows[*at]);
}

TEST_P(differential, both_engines_return_the_same_rows)
{
    const seed_case c = GetParam();
    const random_table table = make_random_table(c.seed, c.rows);
    const std::string url = write_dataset(table);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection connection(db);
    write_duckdb_table(connection, table);

    query_generator generator(c.seed, url);
    int answered_with_rows = 0;
    for (int k = 0; k < queries_per_seed; ++k) {
        const generated_query q = generator.next();
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", query " + std::to_string(k) + ": " + q.ours +
                     "\n  oracle: " + q.oracle);
        auto expected_result = connection.Query(q.oracle);
        ASSERT_FALSE(expected_result->HasError()) << expected_result->GetError();
        const std::vector<row> expected = rows_of(*expected_result);
        std::vector<row> actual;
        try {
            const auto view = test_support::await(sqx::query(q.ours, sqx::options{}, {}));
            actual = q.grouped ? groups_of(*view) : rows_of(*view, q.columns);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "our query failed: " << e.what();
            continue;
        }
        answered_with_rows += expected.empty() ? 0 : 1;
        const auto at = first_difference(actual, expected);
        EXPECT_FALSE(at.has_value()) << "first difference at row " << *at << " of " << actual.size() << " (ours) and "
                                     << expected.size() << " (DuckDB): ours " << show(actual, at) << ", DuckDB "
                                     << show(expected, at);
    }
    if (c.rows >= 64) {
        // A generator whose filters let nothing through would compare
        // nothing: most queries over a table of some size return rows.
        EXPECT_GT(answered_with_rows, queries_per_seed / 2);
    }
}

// A prepared query runs once per parameter set; every set's rows are those
// of the query with the set's values written as literals.
TEST_P(differential, each_parameter_set_returns_the_rows_of_its_values_written_in)
{
    const seed_case c = GetParam();
    const random_table table = make_random_table(c.seed, c.rows);
    const std::string url = write_dataset(table);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection connection(db);
    write_duckdb_table(connection, table);

    query_generator generator(c.seed + 1000, url);
    constexpr std::int64_t sets = 3;
    for (int k = 0; k < queries_per_seed / 4; ++k) {
        const generated_batch_query q = generator.next_batch();
        std::vector<std::vector<std::string>> values(sets);
        icm::vector<double> flat;
        for (auto& set : values) {
            for (int p = 0; p < q.placeholders; ++p) {
                set.push_back(generator.parameter_value());
                flat.push_back(std::stod(set.back()));
            }
        }
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", batch query " + std::to_string(k) + ": " + q.ours +
                     "\n  oracle: " + q.oracle);
        std::vector<std::vector<row>> actual;
        try {
            auto prepared = test_support::await(sqx::prepare_query(q.ours, nullptr, {}));
            const auto views = test_support::await(prepared->run_batch(
                nd::impl::make_vector_array_with_shape<double>(std::move(flat), icm::shape{sets, q.placeholders})));
            for (const auto& view : views) {
                actual.push_back(rows_of(*view, {"id"}));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "our query failed: " << e.what();
            continue;
        }
        ASSERT_EQ(actual.size(), static_cast<std::size_t>(sets));
        for (std::int64_t s = 0; s < sets; ++s) {
            std::string text = q.oracle;
            std::string shown;
            for (const auto& v : values[static_cast<std::size_t>(s)]) {
                text.replace(text.find("$$"), 2, v);
                shown += (shown.empty() ? "" : ", ") + v;
            }
            auto expected_result = connection.Query(text);
            ASSERT_FALSE(expected_result->HasError()) << expected_result->GetError();
            const std::vector<row> expected = rows_of(*expected_result);
            const auto& got = actual[static_cast<std::size_t>(s)];
            const auto at = first_difference(got, expected);
            EXPECT_FALSE(at.has_value()) << "parameter set " << s << " (" << shown << "): first difference at row "
                                         << *at << " of " << got.size() << " (ours) and " << expected.size()
                                         << " (DuckDB): ours " << show(got, at) << ", DuckDB " << show(expected, at);
        }
    }
}

// GROUP BY with the aggregates over every group (AMIN, AMAX, SUM, AVG and
// the group size) gives SQL's aggregates, one row per group in the order of
// the group's first row in the (filtered, ordered, windowed) row list. The
// columns aggregated are integers, whose sums are exact in both engines.
TEST_P(differential, group_aggregates_are_sqls)
{
    const seed_case c = GetParam();
    const random_table table = make_random_table(c.seed, c.rows);
    const std::string url = write_dataset(table);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection connection(db);
    write_duckdb_table(connection, table);
    struct window_case {
        std::string ours;
        std::string oracle_rows;
        std::string first_row;
    };
    const std::vector<std::string> keys = {"i32 % 5", "i64 % 3", "b"};
    const std::vector<window_case> windows = {
        {"", "SELECT * FROM t", "MIN(id)"},
        {" WHERE i64 % 2 = 0", "SELECT * FROM t WHERE i64 % 2 = 0", "MIN(id)"},
        {" ORDER BY id DESC LIMIT 100 OFFSET 3", "SELECT * FROM t ORDER BY id DESC LIMIT 100 OFFSET 3", "MAX(id)"},
        {" WHERE i32 > 0 ORDER BY id LIMIT 64", "SELECT * FROM t WHERE i32 > 0 ORDER BY id LIMIT 64", "MIN(id)"},
    };
    const std::vector<std::string> columns = {"first_id", "lo", "hi", "s", "a_f", "n"};
    std::size_t groups_compared = 0;
    for (const auto& key : keys) {
        for (const auto& w : windows) {
            // Our GROUP BY follows the filter and comes before the ordering.
            std::string clauses = w.ours;
            const auto order_at = clauses.find(" ORDER BY");
            const std::string group = " GROUP BY " + key;
            clauses = order_at == std::string::npos ? clauses + group
                                                    : clauses.substr(0, order_at) + group + clauses.substr(order_at);
            const std::string ours = "SELECT AMIN(id) AS first_id, AMIN(i64) AS lo, AMAX(i64) AS hi, SUM(i64) AS s, "
                                     "AVG(i32) AS a_f, SHAPE(id)[0] AS n FROM \"" +
                                     url + "\"" + clauses;
            const std::string oracle = "WITH w AS (" + w.oracle_rows +
                                       ") SELECT MIN(id), MIN(i64), MAX(i64), SUM(i64)::BIGINT, AVG(i32::BIGINT), "
                                       "COUNT(*) FROM w GROUP BY " +
                                       key + " ORDER BY " + w.first_row + (w.first_row == "MAX(id)" ? " DESC" : "");
            SCOPED_TRACE("seed " + std::to_string(c.seed) + ": " + ours + "\n  oracle: " + oracle);
            auto expected_result = connection.Query(oracle);
            ASSERT_FALSE(expected_result->HasError()) << expected_result->GetError();
            const std::vector<row> expected = rows_of(*expected_result);
            std::vector<row> actual;
            try {
                actual = rows_of(*test_support::await(sqx::query(ours, sqx::options{}, {})), columns);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "our query failed: " << e.what();
                continue;
            }
            groups_compared += expected.size();
            const auto at = first_difference(actual, expected);
            EXPECT_FALSE(at.has_value()) << "first difference at row " << *at << " of " << actual.size()
                                         << " (ours) and " << expected.size() << " (DuckDB): ours " << show(actual, at)
                                         << ", DuckDB " << show(expected, at);
        }
    }
    if (c.rows >= 64) {
        EXPECT_GT(groups_compared, 12u);
    }
}

// Queries over one dataset started from several threads at once each get
// their own rows: the answers are fixed first, then every thread runs every
// query, the threads released together by a gate.
TEST(differential_threads, queries_run_from_several_threads_at_once_keep_their_own_rows)
{
    test_support::process_queues queues(4);
    const random_table table = make_random_table(21, 1500);
    const std::string url = write_dataset(table);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection connection(db);
    write_duckdb_table(connection, table);
    query_generator generator(21, url);
    std::vector<generated_query> queries;
    std::vector<std::vector<row>> answers;
    for (int k = 0; k < 24; ++k) {
        queries.push_back(generator.next());
        auto result = connection.Query(queries.back().oracle);
        ASSERT_FALSE(result->HasError()) << result->GetError();
        answers.push_back(rows_of(*result));
    }
    constexpr int threads = 4;
    std::latch gate(threads);
    std::vector<std::vector<std::string>> failures(threads);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            gate.arrive_and_wait();
            // Each thread walks the queries from its own starting point, so
            // different statements meet on the queues.
            for (std::size_t i = 0; i < queries.size(); ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(t) * 5) % queries.size();
                const generated_query& q = queries[k];
                try {
                    const auto view = test_support::await(sqx::query(q.ours, sqx::options{}, {}));
                    const auto got = q.grouped ? groups_of(*view) : rows_of(*view, q.columns);
                    if (first_difference(got, answers[k]).has_value()) {
                        failures[static_cast<std::size_t>(t)].push_back(q.ours);
                    }
                } catch (const std::exception& e) {
                    failures[static_cast<std::size_t>(t)].push_back(q.ours + ": " + e.what());
                }
            }
        });
    }
    for (auto& r : runners) {
        r.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_TRUE(failures[static_cast<std::size_t>(t)].empty())
            << "thread " << t << " differs on " << failures[static_cast<std::size_t>(t)].front();
    }
}

// Texts compare for equality only: an ordering of texts fails the query with
// the comparison's error, under NOT and inside a larger filter as well,
// instead of answering with no rows. BETWEEN orders texts by their bytes.
TEST(differential_rules, an_ordering_of_texts_fails_the_query)
{
    test_support::process_queues queues;
    random_table table = make_random_table(12, 3);
    table.t = {"a", "b", "c"};
    const std::string from = " FROM \"" + write_dataset(table) + "\" WHERE ";
    for (const std::string where : {"t < 'b'", "NOT (t >= 'b')", "(i32 = 0) OR (t > 'a')"}) {
        SCOPED_TRACE(where);
        std::string error = "no error";
        try {
            (void)test_support::await(sqx::query("SELECT id" + from + where, sqx::options{}, {}));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Dtype str is not numeric.");
    }
    const auto view = test_support::await(sqx::query("SELECT id" + from + "t BETWEEN 'b' AND 'c'", sqx::options{}, {}));
    EXPECT_EQ(rows_of(*view, {"id"}), (std::vector<row>{{std::int64_t{1}}, {std::int64_t{2}}}));
}

// Two writings of one condition select the same rows: an empty text of a
// column declared without Nullable is a value, and NOT over a test of it
// selects it, whether the planner reaches the NOT on its own, under a split
// AND or OR, or inside an expression evaluated on the values as a whole.
TEST(differential_rules, not_over_a_test_of_an_empty_text_selects_the_same_rows_wherever_it_stands)
{
    test_support::process_queues queues;
    random_table table = make_random_table(11, 4);
    table.t = {"", "a", "b", ""};
    table.i32 = {0, 0, 0, 0};
    const std::string from = " FROM \"" + write_dataset(table) + "\" WHERE ";
    const auto ids = [&from](const std::string& where) {
        std::vector<std::int64_t> out;
        const auto view = test_support::await(sqx::query("SELECT id" + from + where, sqx::options{}, {}));
        for (const auto& r : rows_of(*view, {"id"})) {
            out.push_back(std::get<std::int64_t>(r.front()));
        }
        return out;
    };
    const std::vector<std::int64_t> all_but_a = {0, 2, 3};
    for (const std::string where :
         {"NOT (t = 'a')", "(t = 'b') OR NOT (t = 'a')", "NOT NOT NOT (t = 'a')", "NOT ((t = 'a') OR (i32 = 1))",
          "NOT ((t = 'a') AND (i32 = 0))", "(i32 = 0) AND NOT (t = 'a')", "NOT (t <> 'b')  OR (t = '')"}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(ids(where), all_but_a);
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, differential,
                         ::testing::Values(seed_case{1, 0}, seed_case{2, 1}, seed_case{3, 64}, seed_case{4, 65},
                                           seed_case{5, 200}, seed_case{6, 1000}, seed_case{7, 3001}, seed_case{8, 129},
                                           seed_case{9, 4096}, seed_case{10, 777}, seed_case{11, 63}, seed_case{12, 2},
                                           seed_case{13, 128}, seed_case{14, 2500}, seed_case{15, 5000},
                                           seed_case{16, 333}),
                         [](const ::testing::TestParamInfo<seed_case>& info) {
                             return "seed_" + std::to_string(info.param.seed) + "_rows_" +
                                    std::to_string(info.param.rows);
                         });

} // namespace
} // namespace sqx_diff
