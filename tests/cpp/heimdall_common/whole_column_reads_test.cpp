#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "heimdall_common/casted_column_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/resized_column.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_elements;
using heimdall_common_test::served_request;
using heimdall_common_test::wide_column;
using mapping = icm::index_mapping_t<long>;
using rows_t = std::vector<std::vector<std::int64_t>>;
using test_support::await;

// The integers a row of fetched bytes holds (8 little-endian bytes each);
// a row that is a run of source rows holds the integers of each in turn.
std::vector<std::int64_t> integers_of(const nd::array& bytes)
{
    if (bytes.ndim() > 1) {
        std::vector<std::int64_t> out;
        for (std::size_t r = 0; r < bytes.size(); ++r) {
            const auto row = integers_of(bytes[r]);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    std::vector<std::int64_t> out(bytes.size() / sizeof(std::int64_t));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < sizeof(std::int64_t); ++b) {
            v |= static_cast<std::uint64_t>(bytes.value<std::uint8_t>(i * sizeof(std::int64_t) + b)) << (8 * b);
        }
        std::memcpy(&out[i], &v, sizeof v);
    }
    return out;
}

rows_t byte_rows(const nd::array& rows)
{
    rows_t out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.push_back(integers_of(rows[r]));
    }
    return out;
}

// The whole-column reads of an adapter cover exactly the rows it shows, in
// its order: the values below are the rows written to the source (row i
// holds i * 10 and i * 10 + 1, shape [2]), picked, grouped or padded by
// hand. A run holds the shapes and bytes of its rows; a padded row's shape
// answer is an empty placeholder and it has no bytes.
TEST(adapter_whole_column_reads, shapes_and_bytes_cover_the_rows_the_adapter_shows)
{
    struct case_t {
        const char* name;
        std::function<std::shared_ptr<heimdall::column_view>(const std::shared_ptr<heimdall::column_view>&)> make;
        rows_t shapes;
        rows_t bytes;
        std::vector<served_request> served_for_shapes;
    };
    const std::vector<case_t> cases = {
        {"filtered, scattered rows",
         [](const auto& c) {
             return heimdall_common::make_filtered_column(c, mapping::list(icm::vector<long>{4, 1, 3}));
         },
         {{2}, {2}, {2}},
         {{40, 41}, {10, 11}, {30, 31}},
         // Rows close together are read as the one block that covers them.
         {{"shapes", 1, 5}}},
        {"filtered, one block",
         [](const auto& c) {
             return heimdall_common::make_filtered_column(c, mapping::list(icm::vector<long>{1, 2, 3}));
         },
         {{2}, {2}, {2}},
         {{10, 11}, {20, 21}, {30, 31}},
         {{"shapes", 1, 4}}},
        {"spatial runs",
         [](const auto& c) {
             return heimdall_common::make_spatial_column(c, {2, 3});
         },
         {{2, 2}, {2, 2, 2}},
         {{0, 1, 10, 11}, {20, 21, 30, 31, 40, 41}},
         {{"shapes", 0, 5}}},
        {"resized past the end",
         [](const auto& c) { return std::make_shared<heimdall_common::resized_column>(c, 7); },
         {{2}, {2}, {2}, {2}, {2}, {}, {}},
         {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}, {}, {}},
         {{"shapes", 0, 5}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto c = wide_column("w", 5, 2);
        const auto adapter = test.make(c);
        EXPECT_EQ(row_elements(await(adapter->request_shapes({}))), test.shapes);
        EXPECT_EQ(c->served(), test.served_for_shapes);
        EXPECT_EQ(byte_rows(await(adapter->request_all_bytes({}))), test.bytes);
    }
}

// A cast keeps every row's shape: the whole-column shape read is the wrapped
// column's own, asked once.
TEST(adapter_whole_column_reads, a_cast_asks_the_wrapped_column_for_its_shapes)
{
    const auto c = wide_column("w", 3, 2);
    const auto cast = heimdall_common::casted_column_view::make(c, nd::dtype::float32);
    EXPECT_EQ(row_elements(await(cast->request_shapes({}))), (rows_t{{2}, {2}, {2}}));
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"shapes", 0, 3}}));
}

} // namespace
