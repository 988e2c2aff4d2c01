// The input view a query database keeps for its next query: every query
// reads its own dataset's rows and columns, however the one before named its
// view, however many rows it had and whatever its columns were, whether the
// database is new or reused, and from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/session/run_query.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "sqx/memory_column.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

// Rows 0 to count - 1 of the column `name`, plus `extra` when it is given
// (its value is ten times the row).
std::shared_ptr<heimdall::dataset_view> numbers_view(std::int64_t count, const std::string& name = "id",
                                                     const std::string& extra = "")
{
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    const auto int64 = morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
    icm::vector<std::int64_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), 0);
    columns.push_back(std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{count}), int64));
    if (!extra.empty()) {
        icm::vector<std::int64_t> tens(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            tens[static_cast<std::size_t>(i)] = 10 * i;
        }
        columns.push_back(std::make_shared<test_columns::memory_column>(
            extra, nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(tens), icm::shape{count}), int64));
    }
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

std::string first_column(const std::shared_ptr<heimdall::dataset_view>& view, const std::string& sql,
                         const std::string& name)
{
    try {
        return column_json(*await(query_engine::run_query(view, sql, name)), 0);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

bool is_error(const std::string& answer)
{
    return answer.rfind("error: ", 0) == 0;
}

std::int64_t sum_to(std::int64_t count)
{
    return count * (count - 1) / 2;
}

class kept_input_view : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }
};

TEST_F(kept_input_view, each_query_reads_its_own_rows_and_columns_back_to_back)
{
    struct step {
        std::shared_ptr<heimdall::dataset_view> view;
        std::string name;
        std::string sql;
        // The first column of the answer, or empty when the query must fail.
        std::string expected;
    };
    const auto small = numbers_view(300);
    // The same columns with more rows: the dataset after a commit.
    const auto grown = numbers_view(5000);
    const auto renamed = numbers_view(200, "n");
    const auto widened = numbers_view(100, "id", "w");
    const std::vector<step> steps = {
        {small, "morvenic", "SELECT sum(id) FROM morvenic", "[" + std::to_string(sum_to(300)) + "]"},
        {grown, "morvenic", "SELECT sum(id) FROM morvenic", "[" + std::to_string(sum_to(5000)) + "]"},
        {grown, "morvenic", "SELECT id FROM morvenic WHERE id = 4321", "[4321]"},
        {small, "morvenic", "SELECT count(*) FROM morvenic WHERE id >= 299", "[1]"},
        {renamed, "morvenic", "SELECT sum(n) FROM morvenic", "[" + std::to_string(sum_to(200)) + "]"},
        {renamed, "morvenic", "SELECT sum(id) FROM morvenic", ""},
        {widened, "morvenic", "SELECT sum(w) FROM morvenic", "[" + std::to_string(10 * sum_to(100)) + "]"},
        {small, "morvenic", "SELECT sum(w) FROM morvenic", ""},
        // Another name: the old one no longer reaches any rows.
        {grown, "other", "SELECT count(*) FROM other", "[5000]"},
        {grown, "other", "SELECT count(*) FROM morvenic", ""},
        {small, "morvenic", "SELECT count(*) FROM other", ""},
        {small, "Morvenic", "SELECT count(*) FROM morvenic", "[300]"},
        // A dotted name makes its own view; the kept one is gone.
        {renamed, "s.t", "SELECT count(*) FROM s.t", "[200]"},
        {renamed, "s.t", "SELECT count(*) FROM morvenic", ""},
        {small, "morvenic", "SELECT count(*) FROM morvenic", "[300]"},
    };
    const auto before = query_engine::spare_database_usage().reused;
    // Twice over, so that reused databases meet every step.
    for (int round = 0; round < 2; ++round) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name + ": " + s.sql);
            const auto answer = first_column(s.view, s.sql, s.name);
            if (s.expected.empty()) {
                EXPECT_TRUE(is_error(answer)) << answer;
            } else {
                EXPECT_EQ(answer, s.expected);
            }
        }
    }
    EXPECT_GT(query_engine::spare_database_usage().reused, before);
}

TEST_F(kept_input_view, a_query_that_replaces_or_drops_the_view_leaves_nothing_for_the_next)
{
    const auto view = numbers_view(50);
    const std::vector<std::string> changes = {
        "CREATE OR REPLACE VIEW morvenic AS SELECT 7 AS id",
        "DROP VIEW morvenic",
        "DROP VIEW morvenic; CREATE TABLE morvenic AS SELECT 8 AS id",
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& change : changes) {
            SCOPED_TRACE(change);
            static_cast<void>(first_column(view, change + "; SELECT 1", "morvenic"));
            EXPECT_EQ(first_column(view, "SELECT sum(id) FROM morvenic", "morvenic"),
                      "[" + std::to_string(sum_to(50)) + "]");
        }
    }
}

TEST_F(kept_input_view, threads_querying_datasets_of_changing_shapes_each_see_their_own)
{
    // Each thread cycles through datasets that differ in rows, column names
    // and view names, as a dataset would between commits; every answer must
    // be the one of the dataset that thread asked about.
    constexpr int threads = 4;
    constexpr int queries = 24;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int q = 0; q < queries; ++q) {
                const std::int64_t count = 100 + 37 * t + q;
                const bool renamed = (q + t) % 3 == 0;
                const std::string column = renamed ? "n" : "id";
                const std::string name = q % 4 == 3 ? "other" : "morvenic";
                const auto view = numbers_view(count, column);
                const auto answer = first_column(view, "SELECT sum(" + column + ") FROM " + name, name);
                if (answer != "[" + std::to_string(sum_to(count)) + "]") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
