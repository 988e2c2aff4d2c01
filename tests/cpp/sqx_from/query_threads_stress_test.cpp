// Queries from eight threads at once, evaluated side by side off the main
// queue, while another thread appends and commits to the dataset they read:
// every answer holds exactly the rows of the query's own snapshot, and a
// result read again after later commits is unchanged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "from_fixture.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "sqx/executor/query_entry.hpp"
#include "support/process_queues.hpp"
#include "support/readers_beside_writer.hpp"

namespace from_test {
namespace {

// A main queue and a pool of the test's own, so that the stages run on
// queue threads as they do in a process.
class query_threads_stress : public ::testing::Test {
    test_support::process_queues queues_{4};
};

// Enough rows that a scan's result is gathered on the pool when read.
constexpr std::int64_t first_rows = 4 * 20000;
constexpr std::int64_t appended = 3000;

// What a scan of every row may hold: the first rows and then whole appends,
// in row order.
std::string scan_fault(const std::vector<std::int64_t>& values)
{
    const auto n = static_cast<std::int64_t>(values.size());
    if (n < first_rows || (n - first_rows) % appended != 0) {
        return "a scan holds " + std::to_string(n) + " rows";
    }
    if (values != counting(n)) {
        return "a scan holds rows out of order or of another snapshot";
    }
    return {};
}

TEST_F(query_threads_stress, queries_from_eight_threads_beside_a_committing_writer)
{
    const auto directory = std::filesystem::temp_directory_path() /
                           ("query-threads-stress-" + base::random_string(12, "0123456789abcdef"));
    const std::string url = directory.string();
    storage::credentials_map creds;
    morvenic_api::schema_map schema;
    schema.emplace("a", int_type());
    auto ds = await(
        morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    for (std::int64_t first = 0; first < first_rows; first += 20000) {
        await(ds->append_rows({{"a", int_values(counting(20000, first))}}));
        await(ds->commit("rows"));
    }

    // The arithmetic keeps the scan off the block bounds: every row is
    // computed, on the pool, and every row is kept.
    const std::string scan = "SELECT * WHERE a * 2 >= 0";
    const auto read = [&](std::size_t k, int round) -> std::string {
        const std::int64_t from = (static_cast<std::int64_t>(k) * 3001 + round * 977) % (first_rows - 10);
        const auto point = await(sqx::query("SELECT * WHERE a = " + std::to_string(from), ds, sqx::options{}, {}));
        const auto scanned = await(sqx::query(scan, ds, sqx::options{}, {}));
        const auto first_read = ints_of(*scanned, "a");
        const auto ranged =
            await(sqx::query("SELECT * WHERE a >= " + std::to_string(from) + " AND a < " + std::to_string(from + 7), ds,
                             sqx::options{}, {}));
        if (ints_of(*point, "a") != std::vector<std::int64_t>{from} || ints_of(*ranged, "a") != counting(7, from)) {
            return "wrong rows from " + std::to_string(from);
        }
        if (auto wrong = scan_fault(first_read); !wrong.empty()) {
            return wrong;
        }
        if (ints_of(*scanned, "a") != first_read) {
            return "a result changed after later commits";
        }
        return {};
    };
    const auto write = [&] {
        for (int commit = 0; commit < 8; ++commit) {
            await(ds->append_rows({{"a", int_values(counting(appended, first_rows + commit * appended))}}));
            if (commit % 2 == 0) {
                await(ds->commit("more rows"));
            }
        }
    };
    for (const auto& f : test_support::readers_beside_writer(8, 10, read, write)) {
        EXPECT_EQ(f, "");
    }
    ds.reset();
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace from_test
