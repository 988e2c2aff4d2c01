// Queries from eight threads at once, evaluated side by side off the main
// queue, while another thread appends and commits to the dataset they read:
// every answer holds exactly the rows of the query's own snapshot, and a
// result read again after later commits is unchanged.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "from_fixture.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "sqx/executor/query_entry.hpp"
#include "support/process_queues.hpp"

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
    std::atomic<bool> writing{true};
    std::vector<std::string> failures(8);
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < failures.size(); ++k) {
        readers.emplace_back([&, k] {
            try {
                for (int round = 0; writing.load() || round < 10; ++round) {
                    const std::int64_t from = (static_cast<std::int64_t>(k) * 3001 + round * 977) % (first_rows - 10);
                    const auto point =
                        await(sqx::query("SELECT * WHERE a = " + std::to_string(from), ds, sqx::options{}, {}));
                    const auto scanned = await(sqx::query(scan, ds, sqx::options{}, {}));
                    const auto first_read = ints_of(*scanned, "a");
                    const auto ranged = await(sqx::query("SELECT * WHERE a >= " + std::to_string(from) + " AND a < " +
                                                             std::to_string(from + 7),
                                                         ds, sqx::options{}, {}));
                    std::string fault;
                    if (ints_of(*point, "a") != std::vector<std::int64_t>{from} ||
                        ints_of(*ranged, "a") != counting(7, from)) {
                        fault = "wrong rows from " + std::to_string(from);
                    } else if (auto wrong = scan_fault(first_read); !wrong.empty()) {
                        fault = wrong;
                    } else if (ints_of(*scanned, "a") != first_read) {
                        fault = "a result changed after later commits";
                    }
                    if (!fault.empty()) {
                        failures[k] = fault + " in round " + std::to_string(round);
                        return;
                    }
                }
            } catch (const std::exception& e) {
                failures[k] = e.what();
            }
        });
    }
    for (int commit = 0; commit < 8; ++commit) {
        await(ds->append_rows({{"a", int_values(counting(appended, first_rows + commit * appended))}}));
        if (commit % 2 == 0) {
            await(ds->commit("more rows"));
        }
    }
    writing.store(false);
    for (auto& t : readers) {
        t.join();
    }
    for (const auto& f : failures) {
        EXPECT_EQ(f, "");
    }
    ds.reset();
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace from_test
