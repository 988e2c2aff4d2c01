// Selective queries whose blocks of rows are skipped by their value bounds,
// from several threads at once, while another thread appends and commits to
// the dataset they read: every query sees the rows of its own snapshot, and
// the bounds that the first queries compute are shared by the others.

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

// A main queue and a pool of the test's own, so that the queries' steps run
// on a queue thread as they do in a process.
class block_skips_stress : public ::testing::Test {
    test_support::process_queues queues_{4};
};

TEST_F(block_skips_stress, selective_queries_from_threads_beside_a_committing_writer)
{
    // Files on disk: the bounds are those of the stored datafiles.
    const auto directory =
        std::filesystem::temp_directory_path() / ("block-skips-stress-" + base::random_string(12, "0123456789abcdef"));
    const std::string url = directory.string();
    storage::credentials_map creds;
    morvenic_api::schema_map schema;
    schema.emplace("a", int_type());
    auto ds = await(
        morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    // Several datafiles of several blocks each.
    constexpr std::int64_t rows = 4 * 5000;
    for (std::int64_t first = 0; first < rows; first += 5000) {
        await(ds->append_rows({{"a", int_values(counting(5000, first))}}));
        await(ds->commit("rows"));
    }

    const auto read = [&](std::size_t k, int round) -> std::string {
        const std::int64_t from = (static_cast<std::int64_t>(k) * 3001 + round * 977) % (rows - 10);
        const std::string range =
            "SELECT * WHERE a >= " + std::to_string(from) + " AND a < " + std::to_string(from + 7);
        const auto ranged = await(sqx::query(range, ds, sqx::options{}, {}));
        const auto point = await(sqx::query("SELECT * WHERE a = " + std::to_string(from), ds, sqx::options{}, {}));
        // The rows appended meanwhile hold values above every range asked
        // for.
        if (ints_of(*ranged, "a") != counting(7, from) || ints_of(*point, "a") != std::vector<std::int64_t>{from}) {
            return "wrong rows from " + std::to_string(from);
        }
        return {};
    };
    const auto write = [&] {
        for (int commit = 0; commit < 8; ++commit) {
            await(ds->append_rows({{"a", int_values(counting(3000, rows + commit * 3000))}}));
            if (commit % 2 == 0) {
                await(ds->commit("more rows"));
            }
        }
    };
    for (const auto& f : test_support::readers_beside_writer(6, 10, read, write)) {
        EXPECT_EQ(f, "");
    }
    ds.reset();
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace from_test
