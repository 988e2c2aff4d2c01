#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/index_holder.hpp"

namespace {

using query_core::top_k_request;

TEST(index_holder, coverage_rule_for_plain_column_order)
{
    struct case_type {
        std::int64_t rows;
        std::int64_t indexed;
        bool serves;
    };
    const std::vector<case_type> cases = {
        {0, 0, false},
        {10, 10, true},
        {10, 12, true},
        {100000, 50000, true},
        {200000, 149999, true},
        {200000, 50000, false},
        {60000, 10000, true},
        {60001, 10000, false},
        {100001, 50000, false},
        {100002, 50001, true},
        {50000, 0, true},
        {50001, 0, false},
        {1000000, 499999, false},
        {1000000, 500000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_core::index_coverage_serves_order(c.rows, c.indexed), c.serves)
            << "rows " << c.rows << " indexed " << c.indexed;
    }
}

TEST(index_holder, requests_start_empty)
{
    const top_k_request request;
    EXPECT_TRUE(request.filter.empty());
    EXPECT_TRUE(request.order.empty());
    EXPECT_TRUE(request.parameters.is_null());
    EXPECT_EQ(request.limit, 0);
    EXPECT_EQ(request.descending, 0);
    EXPECT_EQ(request.config, query_core::search_config::default_config());

    const query_core::inverted_index_search_info lookup;
    EXPECT_EQ(static_cast<std::int32_t>(lookup.op), 6);
    EXPECT_TRUE(lookup.values.empty());
    EXPECT_TRUE(lookup.json_path.empty());

    const query_core::text_search_info text;
    EXPECT_NE(text.mode, query_core::text_search_info::whole_value_mode);
    EXPECT_TRUE(text.query_texts.empty());
}

} // namespace
