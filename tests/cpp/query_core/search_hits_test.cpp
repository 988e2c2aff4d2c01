// Ordering index search hits by score.

#include <vector>

#include <gtest/gtest.h>

#include "query_core/search_hits.hpp"

namespace {

using query_core::search_hit;

TEST(sort_hits_by_score, orders_by_ascending_score_only)
{
    // With no hit or just one there is nothing to reorder, and the lone hit must keep both its
    // members.
    icm::vector<search_hit> none;
    query_core::sort_hits_by_score(none);
    EXPECT_TRUE(none.empty());
    icm::vector<search_hit> one{{4, 0.75F}};
    query_core::sort_hits_by_score(one);
    EXPECT_EQ(one[0], search_hit(4, 0.75F));

    icm::vector<search_hit> hits{{7, 0.5F}, {3, 0.25F}, {9, 0.5F}, {1, -2.0F}};
    query_core::sort_hits_by_score(hits);
    ASSERT_EQ(hits.size(), 4U);
    EXPECT_EQ(hits[0], search_hit(1, -2.0F));
    EXPECT_EQ(hits[1], search_hit(3, 0.25F));
    // Equal scores keep no defined order between them.
    EXPECT_EQ(hits[2].second, 0.5F);
    EXPECT_EQ(hits[3].second, 0.5F);
    // The tied hits are 7 and 9 in either order, so the sum of 16 shows that both survived without
    // fixing which comes first.
    EXPECT_EQ(hits[2].first + hits[3].first, 16);
}

} // namespace
