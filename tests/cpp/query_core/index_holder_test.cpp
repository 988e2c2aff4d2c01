/*
 * Checks when an index that covers only part of the rows may still serve an ordering by a plain
 * column.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/index_holder.hpp"

namespace {

TEST(index_holder, coverage_rule_for_plain_column_order)
{
    struct case_type {
        std::int64_t rows;
        std::int64_t indexed;
        bool serves;
    };
    // The cases fit one rule: there are rows, and either at most 50000 are unindexed or at least
    // half are indexed. So 60001 with 10000 fails, while 100002 with 50001 passes.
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

} // namespace
