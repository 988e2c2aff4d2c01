// PostgreSQL-dialect queries from eight threads at once while another thread
// appends and commits to the stored dataset they read: point queries that
// are answered on the calling thread, ranges, and scans large enough to be
// run by the query queue with helpers. Every answer is that of one committed
// state (the first rows and then whole commits of the writer's, in order),
// and a result read again after later commits is unchanged. Meant to run
// clean under ThreadSanitizer.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "engine_fixture.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/run_query.hpp"
#include "support/eventually.hpp"
#include "support/process_queues.hpp"
#include "support/readers_beside_writer.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

// Enough rows that a scan of them all asks for helper threads.
constexpr std::int64_t first_rows = 6 * 50000;
constexpr std::int64_t appended = 5000;
constexpr int commits = 16;

nd::array counting_values(std::int64_t n, std::int64_t from)
{
    icm::vector<std::int64_t> values(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        values[static_cast<std::size_t>(i)] = from + i;
    }
    return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n});
}

// The texts of rows from, from + 1, ...: "w" and the row's last digit, the
// empty text for a last digit of 0 (stored as a missing text).
nd::array counting_texts(std::int64_t n, std::int64_t from)
{
    icm::vector<nd::array> texts;
    texts.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = from; i < from + n; ++i) {
        texts.push_back(nd::make_string_array(i % 10 == 0 ? std::string() : "w" + std::to_string(i % 10)));
    }
    return nd::impl::make_dynamic_array(std::move(texts));
}

std::string texts_json(std::int64_t from, std::int64_t count)
{
    std::string out = "[";
    for (std::int64_t i = from; i < from + count; ++i) {
        out += (i == from ? "\"" : ",\"") + (i % 10 == 0 ? std::string() : "w" + std::to_string(i % 10)) + "\"";
    }
    return out + "]";
}

// `count` ids from `from` on as the JSON of a result's column.
std::string ids_json(std::int64_t from, std::int64_t count, std::int64_t step = 1)
{
    std::string out = "[";
    for (std::int64_t i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(from + i * step);
    }
    return out + "]";
}

// Whether `rows` is the row count of a committed state: the first rows and
// whole commits after them, no more than were made.
bool committed_count(std::int64_t rows)
{
    return rows >= first_rows && (rows - first_rows) % appended == 0 && (rows - first_rows) / appended <= commits;
}

// Every multiple of `step` below `rows`, as JSON.
std::string multiples_json(std::int64_t rows, std::int64_t step)
{
    return ids_json(0, (rows + step - 1) / step, step);
}

class queries_beside_writer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }
    // The main queue and pool of a process, so that the writer's and the
    // queries' steps hop between queue threads as they do in one.
    test_support::process_queues queues_{4};
};

TEST_F(queries_beside_writer, answers_of_eight_threads_are_each_one_committed_state)
{
    const auto directory =
        std::filesystem::temp_directory_path() / ("pg-beside-writer-" + base::random_string(12, "0123456789abcdef"));
    storage::credentials_map creds;
    auto ds =
        await(morvenic_api::create(directory.string(),
                                   {{"a", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))},
                                    {"t", morvenic_core::type::make_text()}},
                                   creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    for (std::int64_t first = 0; first < first_rows; first += 50000) {
        await(ds->append_rows({{"a", counting_values(50000, first)}, {"t", counting_texts(50000, first)}}));
        await(ds->commit("rows"));
    }
    const auto point_answers_before = query_engine::direct_point_answers();
    const auto run = [&](const std::string& sql) {
        return await(query_engine::run_query(ds, sql, "morvenic", query_engine::point_query_place::caller));
    };

    const auto read = [&](std::size_t k, int round) -> std::string {
        const std::int64_t at = (static_cast<std::int64_t>(k) * 30011 + round * 9973) % (first_rows - 10);
        // The rows appended meanwhile hold values above every id asked for.
        const auto point = run("SELECT a FROM morvenic WHERE a = " + std::to_string(at));
        if (const auto got = column_json(*point, 0); got != ids_json(at, 1)) {
            return "the point query of " + std::to_string(at) + " gave " + got;
        }
        const auto ranged =
            run("SELECT a FROM morvenic WHERE a >= " + std::to_string(at) + " AND a < " + std::to_string(at + 7));
        if (const auto got = column_json(*ranged, 0); got != ids_json(at, 7)) {
            return "the range from " + std::to_string(at) + " gave " + got;
        }
        const auto texts =
            run("SELECT t, a FROM morvenic WHERE a >= " + std::to_string(at) + " AND a < " + std::to_string(at + 12));
        if (const auto got = column_json(*texts, 0); got != texts_json(at, 12)) {
            return "the texts from " + std::to_string(at) + " gave " + got;
        }
        // The arithmetic keeps the filter off the block bounds: every row
        // is scanned.
        const auto counted =
            run("SELECT count(*) AS n, min(a) AS lo, max(a) AS hi FROM morvenic WHERE a * 2 >= 0 AND a % 1 = 0");
        const auto n_text = column_json(*counted, 0);
        const auto n = std::stoll(n_text.substr(1, n_text.size() - 2));
        if (!committed_count(n) || column_json(*counted, 1) != "[0]" ||
            column_json(*counted, 2) != "[" + std::to_string(n - 1) + "]") {
            return "a scan counted " + n_text + " rows from " + column_json(*counted, 1) + " to " +
                   column_json(*counted, 2);
        }
        const auto kept = run("SELECT a FROM morvenic WHERE a % 997 = 0 ORDER BY a");
        const auto first_read = column_json(*kept, 0);
        // Some committed state has exactly these multiples.
        bool of_a_state = false;
        for (int c = 0; c <= commits && !of_a_state; ++c) {
            of_a_state = first_read == multiples_json(first_rows + c * appended, 997);
        }
        if (!of_a_state) {
            return "the multiples of 997 are of no committed state";
        }
        // Another query meanwhile, then the kept result read again.
        static_cast<void>(run("SELECT a FROM morvenic WHERE a = " + std::to_string(at + 1)));
        if (column_json(*kept, 0) != first_read) {
            return "a result changed after later commits";
        }
        return {};
    };
    const auto write = [&] {
        for (int commit = 0; commit < commits; ++commit) {
            const auto first = first_rows + commit * appended;
            await(ds->append_rows({{"a", counting_values(appended, first)}, {"t", counting_texts(appended, first)}}));
            await(ds->commit("more rows"));
        }
    };
    for (const auto& fault : test_support::readers_beside_writer(8, 3, read, write)) {
        EXPECT_EQ(fault, "");
    }
    EXPECT_GT(query_engine::direct_point_answers(), point_answers_before)
        << "no point query was answered on its caller's thread";
    EXPECT_EQ(column_json(*run("SELECT count(*) FROM morvenic"), 0),
              "[" + std::to_string(first_rows + commits * appended) + "]");
    // Helpers hand their threads back as they leave, after the answer.
    EXPECT_TRUE(test_support::eventually([] { return query_engine::engine_threads().in_use() == 0; }))
        << query_engine::engine_threads().in_use() << " engine threads still lent";
    ds.reset();
    std::filesystem::remove_all(directory);
}

} // namespace
