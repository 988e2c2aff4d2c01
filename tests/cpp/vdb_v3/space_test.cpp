/*
 * Checks that a metric code and a dimension given to create_space produce a space with the right
 * name, sizes and distance kernel. The first test compares the kernel pointer with the one the
 * metric's own selector returns for the same dimension, the second calls the kernels on small
 * vectors, and the third expects codes outside 1 to 3 to throw.
 */
#include "vdb_v3/space.hpp"

#include <gtest/gtest.h>

#include "distance/exceptions.hpp"

namespace {

TEST(space, each_metric_code_makes_its_space)
{
    const struct {
        std::int32_t code;
        const char* name;
        vdb_v3::distance_kernel (*select)(std::int32_t);
    } cases[] = {
        {1, "L2Norm", vdb_v3::select_l2_squared},
        {2, "InnerProduct", vdb_v3::select_inner_product},
        {3, "CosineSimilarity", vdb_v3::select_cosine_distance},
    };
    for (const auto& c : cases) {
        for (const std::int32_t dimension : {0, 3, 4, 17, 20, 128}) {
            SCOPED_TRACE(testing::Message() << c.name << " dimension " << dimension);
            const auto space = vdb_v3::create_space(c.code, dimension);
            EXPECT_EQ(space->name(), c.name);
            EXPECT_EQ(space->dimension(), dimension);
            // Components are four-byte floats, so dimension 17 gives 68 bytes.
            EXPECT_EQ(space->data_size(), dimension * 4);
            EXPECT_EQ(space->distance_function(), c.select(dimension));
        }
    }
}

TEST(space, distances_are_smaller_for_closer_vectors)
{
    const float origin[] = {0, 0, 0}, point[] = {3, 4, 0};
    const auto l2 = vdb_v3::create_space(1, 3);
    // 3 * 3 + 4 * 4 = 25: the sum of squares comes back without a square root.
    EXPECT_EQ(l2->distance_function()(origin, point, l2->dimension()), 25.0f);
    EXPECT_EQ(l2->distance_function()(point, point, l2->dimension()), 0.0f);
    const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
    const auto ip = vdb_v3::create_space(2, 3);
    // 4 + 10 + 18 = 32: the dot product itself, so here a larger value means more alike.
    EXPECT_EQ(ip->distance_function()(a, b, ip->dimension()), 32.0f);
    const auto cosine = vdb_v3::create_space(3, 3);
    EXPECT_EQ(cosine->distance_function()(origin, point, 3), 1.0f);
    EXPECT_NEAR(cosine->distance_function()(point, point, 3), 0.0f, 1e-6f);
}

TEST(space, unknown_metric_codes_are_refused)
{
    for (const std::int32_t code : {0, 4, -1, 100}) {
        SCOPED_TRACE(code);
        try {
            vdb_v3::create_space(code, 8);
            FAIL() << "no error";
        } catch (const vdb_v3::exception& error) {
            EXPECT_STREQ(error.what(), "Unknown distance type");
        }
    }
}

} // namespace
