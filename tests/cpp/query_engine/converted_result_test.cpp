// Rows converted into result columns by the engine threads that collect
// them: each column's rows in the scan's order with the values written, over
// many batches, several engine threads and several connections at once, with
// NULLs in some batches only, and a query failing part way through leaving
// the connection ready for the next. Meant to run clean under
// ThreadSanitizer as well; every wait is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb/main/connection.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/json_conversion.hpp"
#include "query_engine/results/result_collector.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "scan_test_support.hpp"

namespace {

// Past several 2048-row blocks per engine thread, so that each thread
// collects several batches.
constexpr std::int64_t row_count = 50000;
// Rows below this one have a NULL every 7th row; no later row is NULL.
constexpr std::int64_t null_rows_end = 3000;

// The expected values, one vector per column, indexed by row id. An empty optional in `n` stands
// for NULL.
struct written {
    std::vector<std::int64_t> id;
    std::vector<float> x;
    std::vector<std::string> t;
    std::vector<std::optional<std::int32_t>> n;
};

const written& rows()
{
    // Built once, on first use; the language makes that initialization safe across threads.
    // Callers get a const reference, so the source, the predicates and the expected rows all read
    // the same values.
    static const written w = [] {
        written out;
        for (std::int64_t i = 0; i < row_count; ++i) {
            out.id.push_back(i);
            // Each x is a multiple of 1/1024 in [0, 1), which a float holds exactly, so comparing
            // with 0.5 gives the same answer here and in SQL. Row 1 gives 7919 % 1024 = 751, so x
            // is 751/1024, about 0.733.
            out.x.push_back(static_cast<float>((i * 7919) % 1024) / 1024.0F);
            out.t.push_back("w" + std::to_string((i * 13) % 97));
            // NULL falls on rows 3, 10, 17 and so on, the last being 2999 = 7 * 428 + 3.
            out.n.push_back(i < null_rows_end && i % 7 == 3 ? std::nullopt
                                                            : std::optional<std::int32_t>(static_cast<int>(i % 1000)));
        }
        return out;
    }();
    return w;
}

// Lays the written values out as four columns. `id` and `x` become flat arrays made from copies,
// because rows() is shared and must keep its vectors. `t` and `n` are gathered from one small
// array per row, which leaves room for strings of different lengths and for missing numbers.
std::unique_ptr<query_engine::dataset_view_scan_source> make_rows_source()
{
    const auto& w = rows();
    icm::vector<nd::array> texts;
    icm::vector<nd::array> numbers;
    for (std::int64_t i = 0; i < row_count; ++i) {
        texts.push_back(nd::make_string_array(w.t[static_cast<std::size_t>(i)]));
        const auto& n = w.n[static_cast<std::size_t>(i)];
        // A NULL is an empty array that still carries int32, the dtype of its neighbours.
        numbers.push_back(n ? nd::array(*n) : nd::impl::make_none_array(0, nd::dtype::int32));
    }
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "id", nd::impl::make_vector_array(std::vector<std::int64_t>(w.id)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "x", nd::impl::make_vector_array(std::vector<float>(w.x)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{}))));
    columns.push_back(std::make_shared<test_columns::memory_column>("t", nd::impl::make_dynamic_array(std::move(texts)),
                                                                    morvenic_core::type::make_text()));
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "n", nd::impl::make_dynamic_array(std::move(numbers)),
        morvenic_core::type::make_nullable(
            morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})))));
    return scan_test::make_source(std::move(columns));
}

// One filter written twice: `where` as SQL and `keeps` as the same test on the row id. The two
// must agree for every id, or the expected rows are wrong.
struct query_case {
    const char* where;
    std::function<bool(std::int64_t)> keeps;
};

// The modulo filter keeps the first and last row of each 2048-row block, and `x > 2` keeps no row
// at all. The failure test picks `id < 5000` by its index 2, so the order matters.
const std::vector<query_case>& cases()
{
    static const std::vector<query_case> all = {
        {"x > 0.5", [](std::int64_t i) { return rows().x[static_cast<std::size_t>(i)] > 0.5F; }},
        {"id % 2048 IN (0, 2047)", [](std::int64_t i) { return i % 2048 == 0 || i % 2048 == 2047; }},
        {"id < 5000", [](std::int64_t i) { return i < 5000; }},
        {"id = 777", [](std::int64_t i) { return i == 777; }},
        {"x > 2", [](std::int64_t) { return false; }},
    };
    return all;
}

// The result's columns, row by row, as text: "id x t n" per row.
std::vector<std::string> result_rows(const query_engine::materialized_columns& result)
{
    std::vector<std::string> out(static_cast<std::size_t>(result.row_count));
    // An empty result returns before any column is looked up.
    if (result.row_count == 0) {
        return out;
    }
    const auto& id = result.columns.at("id");
    const auto& x = result.columns.at("x");
    const auto& t = result.columns.at("t");
    const auto& n = result.columns.at("n");
    for (std::size_t r = 0; r < out.size(); ++r) {
        // The text must match written_rows character for character. Both sides print floats with
        // std::to_string, whose six decimals still tell apart steps of 1/1024, and the JSON dump
        // supplies the quotes around `t` and the word null.
        out[r] = std::to_string(id[r].value<std::int64_t>(0)) + " " + std::to_string(x[r].value<float>(0)) + " " +
                 nd::to_json(t[r]).dump() + " " + nd::to_json(n[r]).dump();
    }
    return out;
}

// Walks the ids upward, so the expected rows are in scan order and a comparison with result_rows
// checks order as well as values.
std::vector<std::string> written_rows(const query_case& c)
{
    const auto& w = rows();
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < row_count; ++i) {
        if (!c.keeps(i)) {
            continue;
        }
        const auto k = static_cast<std::size_t>(i);
        out.push_back(std::to_string(w.id[k]) + " " + std::to_string(w.x[k]) + " \"" + w.t[k] + "\" " +
                      (w.n[k] ? std::to_string(*w.n[k]) : std::string("null")));
    }
    return out;
}

// Runs one query with conversion turned on and returns its columns. Errors from planning and from
// execution both become std::runtime_error, which is what the failure test expects.
std::shared_ptr<query_engine::materialized_columns> converted(duckdb::Connection& connection, const std::string& sql)
{
    std::unique_ptr<duckdb::QueryResult> result;
    {
        // Has to be alive while the query is planned and executed; it ends before the result is
        // read.
        const query_engine::converted_result_scope converting(*connection.context);
        auto pending = connection.PendingQuery(sql, false);
        if (pending->HasError()) {
            throw std::runtime_error(pending->GetError());
        }
        result = pending->Execute();
    }
    if (result->HasError()) {
        throw std::runtime_error(result->GetError());
    }
    // Without this check a query that fell back to the engine's own collector would still give the
    // right rows, and the tests would pass without touching the conversion.
    EXPECT_NE(query_engine::converted_columns(*result), nullptr) << sql;
    return query_engine::materialize_result(*result);
}

class converted_result : public ::testing::Test {
protected:
    converted_result() : source(make_rows_source())
    {
        db.ok("CREATE VIEW rows AS SELECT * FROM " + db.expose(*source));
        db.ok("SET threads TO 8");
    }

    // Declared before `db` so that it is destroyed after it: the database's view reads from this
    // source.
    std::unique_ptr<query_engine::dataset_view_scan_source> source;
    scan_test::scan_database db;
};

TEST_F(converted_result, rows_of_every_batch_come_in_scan_order_with_the_values_written)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.where);
        const auto result = converted(db.connection(), std::string("SELECT id, x, t, n FROM rows WHERE ") + c.where);
        EXPECT_EQ(result_rows(*result), written_rows(c));
        ASSERT_EQ(result->types.size(), 4u);
        // Only the first batches hold a NULL of n: the column is nullable
        // when the kept rows reach them, and only then.
        bool has_null = false;
        // Visits exactly the ids that rows() makes NULL. `id = 777` hits none of them, since 777 =
        // 7 * 111, so `n` must not be nullable. The modulo filter keeps 2047 = 7 * 292 + 3, so
        // there it must be.
        for (std::int64_t i = 3; i < null_rows_end; i += 7) {
            has_null = has_null || c.keeps(i);
        }
        EXPECT_EQ(result->types[3].is_nullable(), has_null);
    }
}

TEST_F(converted_result, queries_of_many_threads_and_connections_each_get_their_own_rows)
{
    // Worked out before the clients start, so that they only read it.
    std::vector<std::vector<std::string>> expected;
    for (const auto& c : cases()) {
        expected.push_back(written_rows(c));
    }
    std::vector<std::future<void>> clients;
    for (int client = 0; client < 3; ++client) {
        clients.push_back(std::async(std::launch::async, [&, client] {
            duckdb::Connection connection(db.database());
            connection.Query("SET threads TO 8");
            for (int round = 0; round < 4; ++round) {
                for (std::size_t k = 0; k < cases().size(); ++k) {
                    // Shifts the starting case by the client's number, so that at the same step
                    // the clients run different queries: client 0 begins with case 0 and client 1
                    // with case 1. Rows leaking between connections would then show as a mismatch.
                    const auto q = (k + static_cast<std::size_t>(client)) % cases().size();
                    SCOPED_TRACE(cases()[q].where);
                    const auto result =
                        converted(connection, std::string("SELECT id, x, t, n FROM rows WHERE ") + cases()[q].where);
                    EXPECT_EQ(result_rows(*result), expected[q]);
                }
            }
        }));
    }
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(std::chrono::seconds(240)), std::future_status::ready);
        // Rethrows here whatever exception ended the client's thread.
        client.get();
    }
}

// Rows before 30,000 cast the text '1'. Row 30,000 casts its own `t`, which is "w60" because
// 390000 % 97 = 60, and that is no integer.
TEST_F(converted_result, a_query_failing_part_way_through_fails_and_the_next_one_answers)
{
    // The cast fails at row 30,000, once the engine threads have collected
    // batches of the rows before it.
    EXPECT_THROW(converted(db.connection(),
                           "SELECT id, CAST(CASE WHEN id < 30000 THEN '1' ELSE t END AS INTEGER) AS v FROM rows"),
                 std::runtime_error);
    // Uses the same connection again, so anything the failed query left behind would show as an
    // error or as wrong rows.
    const auto result = converted(db.connection(), "SELECT id, x, t, n FROM rows WHERE id < 5000");
    EXPECT_EQ(result_rows(*result), written_rows(cases()[2]));
}

TEST_F(converted_result, columns_the_builders_do_not_read_from_vectors_keep_the_engine_s_collector)
{
    std::unique_ptr<duckdb::QueryResult> result;
    {
        const query_engine::converted_result_scope converting(*db.connection().context);
        result = db.connection().PendingQuery("SELECT id, [id, id] AS pair FROM rows WHERE id < 3", false)->Execute();
    }
    ASSERT_FALSE(result->HasError()) << result->GetError();
    // The list column rules out conversion for the whole result, `id` included. materialize_result
    // must then build the columns from the engine's ordinary result, with the same values.
    EXPECT_EQ(query_engine::converted_columns(*result), nullptr);
    const auto columns = query_engine::materialize_result(*result);
    ASSERT_EQ(columns->row_count, 3);
    EXPECT_EQ(nd::to_json(columns->columns.at("pair")).dump(), "[[0,0],[1,1],[2,2]]");
}

} // namespace
