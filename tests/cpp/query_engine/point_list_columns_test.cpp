// Point queries showing list and JSON columns, answered by the scan alone on
// their callers' threads: each gets the rows written for its ids, from one
// thread and from eight at once beside the engine's own queries of the same
// view.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/session/run_query.hpp"
#include "sqx/memory_column.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

constexpr std::int64_t rows = 5000;

// Row i holds id i, the list of i % 4 int32s i, i + 1, ..., and the JSON
// object {"k": i}.
std::shared_ptr<heimdall::dataset_view> lists_view()
{
    icm::vector<std::int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), 0);
    icm::vector<nd::array> lists;
    icm::vector<nd::dict> dicts;
    for (std::int64_t i = 0; i < rows; ++i) {
        icm::vector<std::int32_t> list(static_cast<std::size_t>(i % 4));
        std::iota(list.begin(), list.end(), static_cast<std::int32_t>(i));
        lists.push_back(nd::impl::make_vector_array(std::move(list)));
        dicts.emplace_back(icm::parse_json("{\"k\": " + std::to_string(i) + "}"));
    }
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{rows}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "l", nd::impl::make_dynamic_array(std::move(lists)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape::dynamic()))));
    columns.push_back(std::make_shared<test_columns::memory_column>("j", nd::impl::make_vector_array(std::move(dicts)),
                                                                    morvenic_core::dict_type{}));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// The list of row i as JSON text.
std::string list_json(std::int64_t i)
{
    std::string out = "[";
    for (std::int64_t k = 0; k < i % 4; ++k) {
        out += (k ? "," : "") + std::to_string(i + k);
    }
    return out + "]";
}

// The rows of a point query showing id, l and j of row `id`, as the JSON
// texts of its three columns.
std::string answer(const std::shared_ptr<heimdall::dataset_view>& view, std::int64_t id)
{
    const auto result = await(
        query_engine::run_query(view, "SELECT id, l, j FROM morvenic WHERE id = " + std::to_string(id), "morvenic"));
    return column_json(*result, 0) + " " + column_json(*result, 1) + " " + column_json(*result, 2);
}

std::string written(std::int64_t id)
{
    if (id < 0 || id >= rows) {
        return "[] [] []";
    }
    return "[" + std::to_string(id) + "] [" + list_json(id) + "] [{\"k\":" + std::to_string(id) + "}]";
}

class point_list_columns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }
};

TEST_F(point_list_columns, each_row_shows_the_list_and_json_written_for_it)
{
    const auto view = lists_view();
    const auto before = query_engine::direct_point_answers();
    // The first rows, the edges of the scan's 2048-row blocks, the last row
    // and ids no row holds.
    const std::int64_t ids[] = {0, 1, 2, 3, 2047, 2048, 2049, 4095, 4096, rows - 1, rows, -1};
    for (const auto id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer(view, id), written(id));
    }
    EXPECT_EQ(query_engine::direct_point_answers() - before, static_cast<std::int64_t>(std::size(ids)));
}

// Point queries read on their callers' threads fill their list and JSON
// columns beside the engine's queries of other threads, which read the same
// columns on the engine's threads: every query gets the rows it asked for.
TEST_F(point_list_columns, point_queries_from_eight_threads_beside_engine_queries_each_get_their_rows)
{
    const auto view = lists_view();
    constexpr int threads = 8;
    constexpr int queries = 24;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            for (int q = 0; q < queries; ++q) {
                const std::int64_t id = (t * 613 + q * 211) % rows;
                if ((t + q) % 3 == 0) {
                    const auto sql = "SELECT sum(len(l)) FROM morvenic WHERE id <= " + std::to_string(id);
                    seen[t].push_back(column_json(*await(query_engine::run_query(view, sql, "morvenic")), 0));
                } else {
                    seen[t].push_back(answer(view, id));
                }
            }
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    for (int t = 0; t < threads; ++t) {
        for (int q = 0; q < queries; ++q) {
            const std::int64_t id = (t * 613 + q * 211) % rows;
            std::int64_t lengths = 0;
            for (std::int64_t i = 0; i <= id; ++i) {
                lengths += i % 4;
            }
            const auto expected = (t + q) % 3 == 0 ? "[" + std::to_string(lengths) + "]" : written(id);
            EXPECT_EQ(seen[t][static_cast<std::size_t>(q)], expected) << t << " " << q;
        }
    }
}

} // namespace
