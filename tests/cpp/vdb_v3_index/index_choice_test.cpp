/*
 * Checks how an index is chosen for a query from a list of index records. The first test covers
 * ordering, where function and sort direction must both fit the index, and the second covers text
 * search. In both, the first fitting record in list order wins.
 */
#include "vdb_v3/index/index_choice.hpp"

#include <gtest/gtest.h>

namespace {

using vdb_v3::vdb_index_info;

TEST(index_choice, the_first_index_of_a_fitting_metric_and_direction_orders)
{
    const std::vector<vdb_index_info> cosine{{"c", 0, 3}};
    const std::vector<vdb_index_info> inner{{"ip", 0, 2}};
    // The last number of a record decides which function it can order by: 3 answers to cosine and
    // 1 to L2, while 2 orders by neither. Of "c1" and "c2", which differ only in name, the earlier
    // must win.
    const std::vector<vdb_index_info> both{{"l2", 0, 1}, {"c1", 0, 3}, {"c2", 0, 3}, {"bm", 2, 0}};
    const struct {
        const char* name;
        const std::vector<vdb_index_info>* indexes;
        const char* function;
        bool descending;
        const char* chosen;
    } cases[] = {
        {"cosine DESC", &cosine, "COSINE_SIMILARITY", true, "c"},
        {"cosine ASC", &cosine, "COSINE_SIMILARITY", false, ""},
        {"L2 on a cosine index", &cosine, "L2_NORM", false, ""},
        {"inner product never orders", &inner, "COSINE_SIMILARITY", true, ""},
        {"inner product never orders L2", &inner, "L2_NORM", false, ""},
        {"the first of two cosine indexes", &both, "COSINE_SIMILARITY", true, "c1"},
        {"L2 ascending", &both, "L2_NORM", false, "l2"},
        {"L2 DESC", &both, "L2_NORM", true, ""},
        {"BM25 DESC", &both, "BM25_SIMILARITY", true, "bm"},
        {"names are matched exactly", &both, "cosine_similarity", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vdb_v3::find_order_index(*c.indexes, c.function, c.descending), c.chosen);
    }
}

TEST(index_choice, text_searches_use_the_first_inverted_index)
{
    EXPECT_EQ(vdb_v3::find_text_index({{"h", 0, 3}, {"t1", 1, 0}, {"t2", 1, 0}}), "t1");
    // A BM25 record can order results, as the case above shows, but it does not serve a text
    // search.
    EXPECT_EQ(vdb_v3::find_text_index({{"h", 0, 3}, {"bm", 2, 0}}), "");
}

} // namespace
