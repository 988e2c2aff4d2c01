#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/links_info_holder.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "memory_dataset.hpp"

namespace {

using heimdall_test::column_layout;
using heimdall_test::memory_column;

std::shared_ptr<memory_column> column_of(morvenic_core::type type, std::size_t rows, column_layout layout = {},
                                         bool with_links = false)
{
    return std::make_shared<memory_column>("col", std::move(type), std::vector<std::int64_t>(rows, 0),
                                           std::move(layout), with_links);
}

morvenic_core::type generic(nd::dtype d)
{
    return morvenic_core::type::make_generic(nd::type(d, icm::shape{}));
}

TEST(column_view, htype_follows_the_type)
{
    struct case_type {
        morvenic_core::type type;
        morvenic_core::htype code;
    };
    const std::vector<case_type> cases = {
        {generic(nd::dtype::int64), morvenic_core::htype::generic},
        {morvenic_core::type::make_text(), morvenic_core::htype::text},
        {morvenic_core::type::make_embedding(8, nd::dtype::float32, morvenic_core::morvenic_index_type::none),
         morvenic_core::htype::embedding},
    };
    for (const auto& c : cases) {
        const auto column = column_of(c.type, 1);
        EXPECT_EQ(static_cast<const heimdall::column_view&>(*column).htype(), static_cast<std::uint8_t>(c.code))
            << c.type.to_string();
    }
}

TEST(column_view, defaults_without_extras)
{
    const auto column = column_of(generic(nd::dtype::int64), 4, column_layout{false, 0, {2, 4, 9}, {}, {}});
    heimdall::column_view& view = *column;
    EXPECT_EQ(view.sample_info(), nullptr);
    EXPECT_EQ(view.index_holder(), nullptr);
    EXPECT_EQ(view.chunks_count(), 3);

    const morvenic_core::aggregated_column_statistics statistics = view.statistics();
    morvenic_core::aggregated_column_statistics expected;
    expected.column_name = "col";
    EXPECT_EQ(statistics, expected);
}

TEST(column_view, link_defaults_refuse_with_their_names)
{
    const auto column = column_of(generic(nd::dtype::int64), 4);
    heimdall::column_view& view = *column;
    struct case_type {
        std::function<void()> call;
        std::string text;
    };
    const std::vector<case_type> cases = {
        {[&] { (void)view.creds_key(); }, "creds_key is not implemented."},
        {[&] { (void)view.request_links_info(0, {}); }, "request_links_info is not implemented."},
        {[&] { (void)view.request_links_info_range(0, 1, {}); }, "request_links_info_range is not implemented."},
        {[&] { (void)view.links_info()->creds_key(); }, "creds_key is not implemented."},
        {[&] { (void)view.links_info()->links_info(1, {}); }, "request_links_info is not implemented."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error, expected " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(column_view, estimated_bytes)
{
    struct case_type {
        nd::dtype dtype;
        std::size_t rows;
        column_layout layout;
        std::int64_t bytes;
    };
    const std::int64_t mib8 = 8388608;
    const std::vector<case_type> cases = {
        {nd::dtype::int64, 10, {true, mib8, {10, 20, 30}, {}, {}}, 25165824},
        {nd::dtype::int64, 10, {true, 100, {}, {}, {}}, 0},
        {nd::dtype::int64, 10, {false, mib8, {10, 20, 30}, {}, {}}, 80},
        {nd::dtype::float32, 10, {false, 0, {}, {2, 3}, {4, 3}}, 10 * 4 * 6 * 2},
        // The shape ratio is truncated: 4 / 3 counts once.
        {nd::dtype::int64, 10, {false, 0, {}, {3}, {4}}, 10 * 8 * 3 * 1},
        {nd::dtype::uint8, 5, {false, 0, {}, {}, {4, 3}}, 5},
        {nd::dtype::uint8, 5, {false, 0, {}, {0, 3}, {4, 3}}, 5},
    };
    for (const auto& c : cases) {
        const auto column = column_of(generic(c.dtype), c.rows, c.layout);
        EXPECT_EQ(static_cast<const heimdall::column_view&>(*column).estimated_bytes(), c.bytes)
            << "rows " << c.rows << " dtype " << nd::dtype_name(c.dtype);
    }
}

TEST(links_info_holder, normalises_and_orders_rows)
{
    const auto column = column_of(generic(nd::dtype::int64), 10, {}, true);
    const auto links = column->links_info();
    EXPECT_EQ(links->column().get(), column.get());

    struct single_case {
        std::int64_t row;
        std::int64_t asked;
    };
    for (const auto& c : std::vector<single_case>{{-1, 9}, {0, 0}, {9, 9}, {-10, 0}}) {
        EXPECT_EQ(heimdall_test::int_value(links->links_info(c.row, {})), c.asked) << c.row;
    }

    struct range_case {
        std::int64_t start;
        std::int64_t end;
        std::int64_t first;
        std::int64_t second;
    };
    const std::vector<range_case> ranges = {{3, 10, 3, 10}, {10, 3, 3, 10}, {-1, 0, 0, 10}, {-11, 2, 0, 2}};
    for (const auto& c : ranges) {
        const nd::array asked = links->links_info_range(c.start, c.end, {}).get();
        EXPECT_EQ(asked.value<std::int64_t>(0), c.first) << c.start << ", " << c.end;
        EXPECT_EQ(asked.value<std::int64_t>(1), c.second) << c.start << ", " << c.end;
    }
    const nd::array all = links->links_info_all({}).get();
    EXPECT_EQ(all.value<std::int64_t>(0), 0);
    EXPECT_EQ(all.value<std::int64_t>(1), 10);
    EXPECT_EQ(links->creds_key().get(), "key-col");
}

TEST(links_info_holder, refuses_rows_out_of_range)
{
    const auto column = column_of(generic(nd::dtype::int64), 10, {}, true);
    const auto links = column->links_info();
    struct case_type {
        std::function<void()> call;
        std::string text;
    };
    const std::vector<case_type> cases = {
        {[&] { (void)links->links_info(10, {}); }, "Index 10 is out of range. Allowed range is from -10 to 9."},
        {[&] { (void)links->links_info(-11, {}); }, "Index -11 is out of range. Allowed range is from -10 to 9."},
        {[&] { (void)links->links_info_range(3, 11, {}); },
         "Index 11 is out of range. Allowed range is from -11 to 10."},
        {[&] { (void)links->links_info_range(-12, 1, {}); },
         "Index -12 is out of range. Allowed range is from -11 to 10."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error, expected " << c.text;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }

    // A column of the largest size keeps that size as the bound of intervals.
    const auto huge = column_of(generic(nd::dtype::int64), 0, {}, true);
    huge->report_size(std::numeric_limits<std::int64_t>::max());
    const nd::array tail = huge->links_info()->links_info_range(-1, 2, {}).get();
    EXPECT_EQ(tail.value<std::int64_t>(0), 2);
    EXPECT_EQ(tail.value<std::int64_t>(1), std::numeric_limits<std::int64_t>::max() - 1);

    const auto empty = column_of(generic(nd::dtype::int64), 0, {}, true);
    EXPECT_THROW((void)empty->links_info()->links_info(0, {}), std::out_of_range);
    const nd::array all = empty->links_info()->links_info_all({}).get();
    EXPECT_EQ(all.value<std::int64_t>(1), 0);
}

} // namespace
