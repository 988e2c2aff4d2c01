// Joins run from several threads at once while one of their sources takes
// new commits: every result pairs equal keys only, in key order, and holds
// the rows of one committed version of the growing side.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "from_fixture.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

constexpr std::int64_t base_rows = 100;
constexpr std::int64_t rows_per_commit = 10;
constexpr int commits = 12;
constexpr int query_threads = 4;
constexpr int queries_per_thread = 12;

std::string q(const std::string& url)
{
    return "\"" + url + "\"";
}

std::map<std::string, nd::array> key_rows(const std::string& name, std::int64_t from, std::int64_t n)
{
    std::map<std::string, nd::array> rows;
    rows.emplace(name, int_values(counting(n, from)));
    return rows;
}

TEST(join_stress, concurrent_joins_read_one_committed_version_while_a_side_commits)
{
    morvenic_api::register_data_source();
    // Left keys 0..299 once each; right keys 0..99 at first, ten more per
    // commit, so a join over right version m has 100 + 10 m pairs.
    const auto left = make_dataset("jq-stress-l", {{"lk", int_type(), int_values(counting(300))}});
    const std::string right = "mem://jq-stress-r-" + base::random_string(12, "0123456789abcdef") + "/";
    morvenic_api::schema_map schema{{"rk", int_type()}};
    storage::credentials_map creds;
    auto writer = await(
        morvenic_api::create(right, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    await(writer->append_rows(key_rows("rk", 0, base_rows)));
    await(writer->commit("base"));

    const std::string text = "SELECT a.lk, b.rk FROM " + q(left) + " AS a JOIN " + q(right) + " AS b ON a.lk = b.rk";
    std::latch start(query_threads + 1);
    std::atomic<int> bad_results{0};
    std::vector<std::string> errors(query_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < query_threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            try {
                for (int i = 0; i < queries_per_thread; ++i) {
                    const auto result = await(sqx::query(text, {}, {}));
                    const auto lk = ints_of(*result, "lk");
                    const auto rk = ints_of(*result, "rk");
                    const auto n = static_cast<std::int64_t>(lk.size());
                    bool ok = lk.size() == rk.size() && n >= base_rows && (n - base_rows) % rows_per_commit == 0 &&
                              n <= base_rows + commits * rows_per_commit;
                    for (std::int64_t k = 0; ok && k < n; ++k) {
                        ok = lk[k] == k && rk[k] == k;
                    }
                    if (!ok) {
                        bad_results.fetch_add(1);
                    }
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    }
    start.arrive_and_wait();
    for (int m = 1; m <= commits; ++m) {
        await(writer->append_rows(key_rows("rk", base_rows + (m - 1) * rows_per_commit, rows_per_commit)));
        await(writer->commit("more"));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& e : errors) {
        EXPECT_EQ(e, "");
    }
    EXPECT_EQ(bad_results.load(), 0);
    // After the last commit a join sees every right row.
    EXPECT_EQ(ints_of(*await(sqx::query(text, {}, {})), "rk").size(),
              static_cast<std::size_t>(base_rows + commits * rows_per_commit));
}

} // namespace
} // namespace from_test
