// Queries over a dataset whose filters the scan pushes into indexes and
// string-list matches, held against the same queries over a native DuckDB
// table of the same values and over the dataset without indexes. The
// recording indexes and a column that records its reads show which
// pushdown each query took.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb/main/appender.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "pushdown_fixture.hpp"
#include "recording_index.hpp"
#include "scan_test_support.hpp"
#include "sqx/index_holder_double.hpp"
#include "support/process_queues.hpp"

namespace {

// Builds four columns from one set of generated values and offers them under three names: a view
// whose x and e have recording indexes, a view with no index on any column, and a native table.
// The fixture's run method puts one of these names into a query template and turns the answer into
// row texts, so the three answers can be compared directly. The indexes and the t column keep
// running totals for the whole life of a fixture, so each check takes a total before its query and
// compares the growth afterwards.
constexpr std::int64_t row_count = 5000;

// One entry per row, with nullopt standing for a null, so an empty string stays distinct from a
// missing one.
template <typename T>
using column_values = std::vector<std::optional<T>>;

// The columns have equal length and entry i of each belongs to row i; the loop that fills the
// native table indexes all four by the size of x.
struct table_values {
    column_values<std::int64_t> x;
    column_values<std::int64_t> y;
    column_values<std::string> t;
    column_values<std::string> e;
};

// Values depend on the row number alone, so every call gives the same table. Row 1 has x = 7919 %
// 1000 = 919, y = 31, t = "" because 1 % 50 is 1, and e = "v17". The nulls of x, t and e follow
// different periods (97, 61 and 83), so they mostly fall on different rows; y has none.
table_values make_values()
{
    table_values v;
    for (std::int64_t i = 0; i < row_count; ++i) {
        // 7919 shares no factor with 1000, so any 1000 consecutive rows run through 0 to 999 once,
        // apart from the rows made null. Range filters therefore match rows scattered over the
        // whole table rather than one block.
        v.x.push_back(i % 97 == 0 ? std::nullopt : std::optional<std::int64_t>((i * 7919) % 1000));
        v.y.push_back((i * 31) % 100);
        // The null test comes first and wins where both periods meet: row 2501 is 61 * 41 and also
        // leaves 1 when divided by 50, and it is null, not empty.
        v.t.push_back(i % 61 == 0   ? std::nullopt
                      : i % 50 == 1 ? std::optional<std::string>("")
                                    : std::optional<std::string>("w" + std::to_string((i * 13) % 40)));
        v.e.push_back(i % 83 == 0 ? std::nullopt : std::optional<std::string>("v" + std::to_string((i * 17) % 25)));
    }
    return v;
}

// Turns each value into an array of its own and joins them into one dynamic array, keeping row
// order, so positions agree with the entries an index is built from.
template <typename T>
nd::array rows_of(const column_values<T>& values, nd::dtype dtype)
{
    icm::vector<nd::array> out;
    for (const auto& v : values) {
        if (!v) {
            // A null row still carries the column's dtype, which is why the caller passes it in;
            // the absent optional has no value to take it from.
            out.push_back(nd::impl::make_none_array(0, dtype));
        } else if constexpr (std::is_same_v<T, std::string>) {
            out.push_back(nd::make_string_array(*v));
        } else {
            out.push_back(nd::array(*v));
        }
    }
    return nd::impl::make_dynamic_array(std::move(out));
}

// The empty shape makes each row a single int64 rather than an array of them.
morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// A text column that records the row ranges it is asked for.
class range_recording_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;

    // Reads of every row at once: what a string-list match asks for.
    int whole_reads() const
    {
        // Reads may be requested from queue or engine threads, so the total is read under the same
        // mutex that guards its update.
        std::lock_guard lock(mutex_);
        return whole_reads_;
    }

    // Counts a request and then passes it on unchanged. With 5000 rows, 0 to 5000 counts and 0 to
    // 2048 does not. A scan that fetched all of t in one request would be counted too, so the
    // expected zeros also rely on ordinary scans asking for smaller ranges.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        {
            // The lock covers the count alone and is released before the base class starts the
            // read, so concurrent reads do not wait on each other here.
            std::lock_guard lock(mutex_);
            whole_reads_ += start == 0 && end == size() ? 1 : 0;
        }
        return memory_column::request_range(start, end, options, std::move(allocator));
    }

private:
    mutable std::mutex mutex_;
    int whole_reads_ = 0;
};

// GoogleTest constructs a new fixture for each test, so the recorded totals of one test do not
// reach another.
class pushdown_query : public ::testing::Test {
protected:
    pushdown_query()
    {
        // Indexes, both datasets and the native table are all filled from this one object, so a
        // differing answer cannot come from differing input.
        const auto v = make_values();
        x_index = std::make_shared<scan_test::recording_index>(v.x);
        e_index = std::make_shared<scan_test::recording_index>(v.e);
        // Kept as a member as well as given to the dataset, so that tests can read its count after
        // the queries have run.
        t_column = std::make_shared<range_recording_column>("t", rows_of(v.t, nd::dtype::str),
                                                            morvenic_core::type::make_text());
        std::vector<std::shared_ptr<heimdall::column_view>> indexed;
        indexed.push_back(
            std::make_shared<test_index::indexed_column>("x", rows_of(v.x, nd::dtype::int64), int_type(), x_index));
        indexed.push_back(
            std::make_shared<test_columns::memory_column>("y", rows_of(v.y, nd::dtype::int64), int_type()));
        indexed.push_back(t_column);
        indexed.push_back(std::make_shared<test_index::indexed_column>("e", rows_of(v.e, nd::dtype::str),
                                                                       morvenic_core::type::make_text(), e_index));
        indexed_source = scan_test::make_source(std::move(indexed));

        // Same names, types and column order as the indexed set, but x and e have no index. A
        // mismatch here points at the scan itself, while one in the indexed view alone points at
        // the index path.
        std::vector<std::shared_ptr<heimdall::column_view>> plain;
        plain.push_back(std::make_shared<test_columns::memory_column>("x", rows_of(v.x, nd::dtype::int64), int_type()));
        plain.push_back(std::make_shared<test_columns::memory_column>("y", rows_of(v.y, nd::dtype::int64), int_type()));
        plain.push_back(std::make_shared<test_columns::memory_column>("t", rows_of(v.t, nd::dtype::str),
                                                                      morvenic_core::type::make_text()));
        plain.push_back(std::make_shared<test_columns::memory_column>("e", rows_of(v.e, nd::dtype::str),
                                                                      morvenic_core::type::make_text()));
        plain_source = scan_test::make_source(std::move(plain));

        db.ok("CREATE VIEW indexed AS SELECT * FROM " + db.expose(*indexed_source));
        db.ok("CREATE VIEW plain AS SELECT * FROM " + db.expose(*plain_source));
        db.ok("CREATE TABLE native (x BIGINT, y BIGINT, t VARCHAR, e VARCHAR)");
        duckdb::Appender appender(db.connection(), "native");
        // A missing number becomes a BIGINT null and a missing text a VARCHAR null, matching the
        // declared types of the native columns.
        const auto number = [](const std::optional<std::int64_t>& n) {
            return n ? duckdb::Value::BIGINT(*n) : duckdb::Value(duckdb::LogicalType::BIGINT);
        };
        const auto text = [](const std::optional<std::string>& s) {
            return s ? duckdb::Value(*s) : duckdb::Value(duckdb::LogicalType::VARCHAR);
        };
        for (std::size_t i = 0; i < v.x.size(); ++i) {
            appender.BeginRow();
            appender.Append(number(v.x[i]));
            appender.Append(number(v.y[i]));
            appender.Append(text(v.t[i]));
            appender.Append(text(v.e[i]));
            appender.EndRow();
        }
        // The appender buffers rows; closing it flushes the rest, so that queries see the full
        // table.
        appender.Close();
    }

    // Replaces every {T}, since the self-join names the table twice. The search restarts from the
    // beginning after each replacement, so a table name that itself contained {T} would never let
    // the loop end.
    std::vector<std::string> run(std::string sql, const std::string& table)
    {
        for (auto at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}")) {
            sql.replace(at, 3, table);
        }
        auto result = db.query(sql);
        return scan_test::row_texts(*result);
    }

    // Declared first, so the queues exist before the database and columns are built and are
    // destroyed after them.
    test_support::process_queues queues;
    scan_test::scan_database db;
    std::shared_ptr<scan_test::recording_index> x_index;
    std::shared_ptr<scan_test::recording_index> e_index;
    std::shared_ptr<range_recording_column> t_column;
    std::unique_ptr<query_engine::dataset_view_scan_source> indexed_source;
    std::unique_ptr<query_engine::dataset_view_scan_source> plain_source;
};

TEST_F(pushdown_query, results_equal_the_engines_own_with_and_without_pushdown)
{
    struct case_t {
        const char* sql;
        // What the indexed dataset's scan asked: lookups of x's index, of e's
        // index, and string-list matches over t.
        std::size_t value_searches;
        std::size_t text_searches;
        int string_matches;
    };
    // Rows are compared in order, so each query that can return several rows sorts by its group
    // key or by all its selected columns. A condition on y adds no lookup because y has no index:
    // x > 10 AND y < 50 counts one.
    const std::vector<case_t> cases = {
        {"SELECT count(*) FROM {T} WHERE x > 10", 1, 0, 0},
        {"SELECT count(*), sum(y) FROM {T} WHERE x <= 3", 1, 0, 0},
        // 1.4.1: a dense integer IN and a range arrive as an AND of two
        // comparisons, a non-dense IN wrapped as optional.
        {"SELECT count(*) FROM {T} WHERE x IN (1, 2, 3)", 2, 0, 0},
        {"SELECT count(*) FROM {T} WHERE x BETWEEN 100 AND 200", 2, 0, 0},
        {"SELECT x, count(*) FROM {T} WHERE x IN (1, 500, 999) GROUP BY x ORDER BY x", 1, 0, 0},
        {"SELECT count(*) FROM {T} WHERE x > 10 AND y < 50", 1, 0, 0},
        {"SELECT x, y FROM {T} WHERE x < 3 ORDER BY x, y", 1, 0, 0},
        {"SELECT t, count(*) FROM {T} WHERE x >= 990 GROUP BY t ORDER BY t", 1, 0, 0},
        {"SELECT count(*) FROM {T} WHERE t = 'w3'", 0, 0, 1},
        // A null row is no '' on either path.
        {"SELECT count(*) FROM {T} WHERE t = ''", 0, 0, 1},
        {"SELECT t, count(*) FROM {T} WHERE t IN ('w1', 'w7', '') GROUP BY t ORDER BY t", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t IN ('w9')", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t = 'W3'", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE e = 'v5'", 0, 1, 0},
        {"SELECT e, count(*) FROM {T} WHERE e IN ('v1', 'v2', 'nothing') GROUP BY e ORDER BY e", 0, 1, 0},
        {"SELECT count(*) FROM {T} WHERE t = 'w3' AND x > 500", 1, 0, 1},
        {"SELECT count(*) FROM {T} WHERE e = 'v5' AND t = 'w12' AND y > 10", 0, 1, 1},
        // Folded to an empty result before anything is scanned.
        {"SELECT count(*) FROM {T} WHERE x > 10 AND x < 5", 0, 0, 0},
        {"SELECT count(*) FROM {T} WHERE t = 'absent'", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t <> 'w1'", 0, 0, 0},
        {"SELECT count(*) FROM {T} WHERE t > 'w3'", 0, 0, 0},
        // A LIKE or NOT LIKE is one match over t, which answers it alone.
        {"SELECT count(*) FROM {T} WHERE t LIKE 'w1%'", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t LIKE 'w_'", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t NOT LIKE 'w1%'", 0, 0, 1},
        {"SELECT count(*) FROM {T} WHERE t ILIKE 'W1%'", 0, 0, 0},
        {"SELECT count(*) FROM {T} WHERE x IS NULL", 0, 0, 0},
        {"SELECT count(*) FROM {T} WHERE x = 5 OR y = 3", 0, 0, 0},
        {"SELECT count(*) FROM {T} WHERE y + 1 > 5", 0, 0, 0},
        {"SELECT x, y FROM {T} ORDER BY x NULLS LAST, y LIMIT 7", 0, 0, 0},
        // Both sides of the join are filtered, each by a search of its own.
        {"SELECT a.x, count(*) FROM {T} a JOIN {T} b ON a.x = b.x WHERE a.x < 4 GROUP BY a.x ORDER BY a.x", 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Totals carry over from case to case, so each one is judged by its growth. The native and
        // plain runs use neither the recording indexes nor this t column, which leaves the growth
        // to the indexed run.
        const auto values_before = x_index->value_searches().size();
        const auto texts_before = e_index->text_searches().size();
        const auto matches_before = t_column->whole_reads();
        const auto expected = run(c.sql, "native");
        ASSERT_FALSE(expected.empty());
        // A wrong answer ends the test here, while a wrong count below is reported and the
        // remaining cases still run.
        ASSERT_EQ(run(c.sql, "plain"), expected);
        ASSERT_EQ(run(c.sql, "indexed"), expected);
        EXPECT_EQ(x_index->value_searches().size() - values_before, c.value_searches);
        EXPECT_EQ(e_index->text_searches().size() - texts_before, c.text_searches);
        EXPECT_EQ(t_column->whole_reads() - matches_before, c.string_matches);
    }
}

TEST_F(pushdown_query, x_greater_than_10_is_one_inverted_search_for_10)
{
    const auto before = x_index->value_searches().size();
    const std::string sql = "SELECT count(*) FROM {T} WHERE x > 10";
    EXPECT_EQ(run(sql, "indexed"), run(sql, "native"));
    // A local copy, so that the reference taken to its last element stays valid through the checks
    // below.
    const auto searches = x_index->value_searches();
    ASSERT_EQ(searches.size(), before + 1);
    const auto& search = searches.back();
    EXPECT_EQ(search.column_name, "x");
    // The operator and the bound must arrive as written: greater with 10, not an equivalent form
    // such as at least 11.
    EXPECT_EQ(search.op, query_core::relational_operator::greater);
    ASSERT_EQ(search.values.size(), 1u);
    ASSERT_EQ(search.values.front().size(), 1u);
    EXPECT_EQ(search.values.front()[0].value<std::int64_t>(0), 10);
}

} // namespace
