// Queries over datasets made by the dataset API, named in FROM by their URL.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "api_support.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/query_entry.hpp"
#include "support/process_queues.hpp"

namespace api_test {
namespace {

// Finds the first column of that name, reads all its rows as one range and takes element 0 of each
// row. An unknown name records a test failure and yields an empty vector, so the caller's
// comparison usually fails as well.
std::vector<std::int64_t> column_values(const heimdall::dataset_view& v, const std::string& name)
{
    for (std::int32_t i = 0; i < v.columns_count(); ++i) {
        auto column = v.get_column_view(i);
        if (column->name() != name) {
            continue;
        }
        const nd::array rows = await(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
        std::vector<std::int64_t> out;
        for (std::uint64_t r = 0; r < rows.size(); ++r) {
            out.push_back(rows[r].value<std::int64_t>(0));
        }
        return out;
    }
    ADD_FAILURE() << "no column " << name;
    return {};
}

// A committed dataset of columns id and score at a fresh location.
std::string committed_dataset(const std::string& label, std::shared_ptr<morvenic_api::dataset>* keep = nullptr)
{
    const auto url = fresh_memory_location(label);
    auto ds = make_facade(url);
    ds->add_column("id", int_column());
    ds->add_column("score", int_column());
    ds->add_column("label", int_column());
    // The scores are deliberately out of id order, so sorting visibly moves rows: ascending score
    // gives ids 2, 4, 3, 1. The labels split the rows into two groups of two.
    await(ds->append_rows(
        {{"id", ints({1, 2, 3, 4})}, {"score", ints({40, 10, 30, 20})}, {"label", ints({0, 1, 0, 1})}}));
    // Queries open the dataset again by its URL, so the rows have to be committed before the URL
    // is handed out.
    await(ds->commit("four rows"));
    // Without keep, this handle is released on return and only the stored data remains. The writer
    // test keeps it to append more rows.
    if (keep != nullptr) {
        *keep = ds;
    }
    morvenic_api::register_data_source();
    return url;
}

// The stages hop between the main queue and the pool, as in a process.
class query_entry : public ::testing::Test {
    // As a fixture member it is constructed before the test body and outlives the body's local
    // datasets and results.
    test_support::process_queues queues_;
};

TEST_F(query_entry, select_star_from_a_dataset_url_reads_its_committed_rows)
{
    const auto url = committed_dataset("query_star");
    const auto result = await(sqx::query("SELECT * FROM \"" + url + "\"", sqx::options{}, {}));
    ASSERT_EQ(result->columns_count(), 3);
    EXPECT_EQ(column_values(*result, "id"), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(column_values(*result, "score"), (std::vector<std::int64_t>{40, 10, 30, 20}));
}

TEST_F(query_entry, where_order_by_desc_limit_and_group_by_over_a_dataset_url)
{
    const auto url = committed_dataset("query_clauses");
    const std::string from = " FROM \"" + url + "\"";
    struct row {
        std::string query;
        std::vector<std::int64_t> ids;
    };
    // Expected ids follow from the scores 40, 10, 30, 20. For example, LIMIT 3 OFFSET 1 on
    // ascending score skips id 2 and leaves 4, 3, 1. With id > 1, the scores 10, 30, 20 remain,
    // and the top two belong to ids 3 and 4. The second case filters on a column it does not
    // select.
    const std::vector<row> cases = {
        {"SELECT *" + from + " WHERE score > 15", {1, 3, 4}},
        {"SELECT id" + from + " WHERE label = 1", {2, 4}},
        {"SELECT *" + from + " ORDER BY score DESC LIMIT 2", {1, 3}},
        {"SELECT *" + from + " ORDER BY score LIMIT 3 OFFSET 1", {4, 3, 1}},
        {"SELECT *" + from + " ORDER BY score DESC", {1, 3, 4, 2}},
        {"SELECT *" + from + " WHERE score > 15 ORDER BY score DESC LIMIT 10", {1, 3, 4}},
        {"SELECT *" + from + " WHERE id > 1 ORDER BY score DESC LIMIT 2", {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(column_values(*await(sqx::query(c.query, sqx::options{}, {})), "id"), c.ids);
    }
    // The labels hold two distinct values, 0 and 1, hence two result rows.
    const auto grouped = await(sqx::query("SELECT *" + from + " GROUP BY label", sqx::options{}, {}));
    EXPECT_EQ(grouped->size(), 2);
}

TEST_F(query_entry, a_name_no_opener_takes_fails_with_the_source_error)
{
    const auto missing = fresh_memory_location("query_missing");
    // Registered here too, since this test makes no dataset and may run on its own.
    morvenic_api::register_data_source();
    const auto text = failure_text<sqx::exception>(sqx::query("SELECT * FROM \"" + missing + "\"", sqx::options{}, {}));
    // A match at position 0 makes this a prefix test; the text after it is left open.
    EXPECT_EQ(text.rfind("The query source - '" + missing + "', is not found or not supported.", 0), 0u) << text;
}

TEST_F(query_entry, queries_run_while_another_thread_commits_to_the_dataset)
{
    std::shared_ptr<morvenic_api::dataset> ds;
    const auto url = committed_dataset("query_stress", &ds);
    const std::string text = "SELECT id FROM \"" + url + "\"";
    std::atomic<bool> done{false};
    // Readers only count bad snapshots, and the total is checked once after they are joined.
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i) {
            await(ds->append_rows({{"id", ints({100 + i})}, {"score", ints({i})}, {"label", ints({0})}}));
            await(ds->commit("one more"));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int runs = 0;
            // Runs until the writer has finished, but at least three times, so a reader that
            // starts late still makes its checks.
            while (!done || runs < 3) {
                const auto ids = column_values(*await(sqx::query(text, sqx::options{}, {})), "id");
                // Every snapshot starts with the first commit's rows.
                if (ids.size() < 4 || ids[0] != 1 || ids[3] != 4) {
                    bad.fetch_add(1);
                }
                ++runs;
            }
        });
    }
    // The writer is joined first because the readers loop until it sets done.
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // Four initial rows plus five single-row commits make nine.
    EXPECT_EQ(column_values(*await(sqx::query(text, sqx::options{}, {})), "id").size(), 9u);
}

} // namespace
} // namespace api_test
