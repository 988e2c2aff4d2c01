// Computed columns of a query over a dataset that is being written: readers
// on several threads read the computed rows while another thread appends
// and commits to the dataset the query reads.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "async/main_queue.hpp"
#include "from_fixture.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

// A main queue of the test's own, so that the computed columns' steps run
// on a queue thread as they do in a process.
class computed_columns_stress : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
    }
    void TearDown() override
    {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        async::current_main_queue().submit([done] { done->set_value(); });
        finished.wait();
        async::set_current_main_queue(previous_);
    }

private:
    async::queue previous_;
};

TEST_F(computed_columns_stress, readers_see_fixed_rows_while_the_source_takes_commits)
{
    const std::string url = "mem://computed-stress-" + base::random_string(12, "0123456789abcdef") + "/";
    storage::credentials_map creds;
    morvenic_api::schema_map schema;
    schema.emplace("a", int_type());
    schema.emplace("b", int_type());
    auto ds = await(
        morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    await(ds->append_rows({{"a", int_values(counting(8, 0))}, {"b", int_values(counting(8, 100))}}));
    await(ds->commit("first rows"));

    const auto result = await(sqx::query("SELECT a + 1 AS c, a + b AS s, ROW_NUMBER() AS r", ds, sqx::options{}, {}));
    const auto c = column_of(*result, "c");
    const auto s = column_of(*result, "s");
    const auto r = column_of(*result, "r");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(r, nullptr);

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> failures(4);
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < failures.size(); ++k) {
        readers.emplace_back([&, k] {
            try {
                for (int round = 0; writing.load() || round < 20; ++round) {
                    const auto row = static_cast<std::int64_t>((k + static_cast<std::size_t>(round)) % 8);
                    const auto cs = await(c->request_range(0, 8, storage::fetch_options{}, nullptr));
                    const auto ss = await(s->request_sample(row, storage::fetch_options{}));
                    const auto rs = await(r->request_range(row, row + 1, storage::fetch_options{}, nullptr));
                    if (cs.size() != 8 || cs[7].value<std::int64_t>(0) != 8 ||
                        ss.value<std::int64_t>(0) != 100 + 2 * row || rs[0].value<std::int64_t>(0) != row) {
                        failures[k] = "wrong values in round " + std::to_string(round);
                        return;
                    }
                    reads.fetch_add(1);
                }
            } catch (const std::exception& e) {
                failures[k] = e.what();
            }
        });
    }
    for (int commit = 0; commit < 10; ++commit) {
        await(ds->append_rows({{"a", int_values({1000 + commit})}, {"b", int_values({2000 + commit})}}));
        await(ds->commit("more rows"));
    }
    writing.store(false);
    for (auto& t : readers) {
        t.join();
    }
    for (const auto& f : failures) {
        EXPECT_EQ(f, "");
    }
    EXPECT_GE(reads.load(), 80);
    // The rows a reader saw stay computed from the rows they read; the rows
    // appended since are there for the single-source column.
    EXPECT_EQ(ints_of(*result, "c").front(), 1);
}

} // namespace
} // namespace from_test
