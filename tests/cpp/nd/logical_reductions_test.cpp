/*
 * Checks the reductions of an array along one axis to whether all, or any, of its elements are
 * nonzero. Results are read element by element and, for the matrix, also after evaluation. The
 * remaining tests cover the inputs where nothing is combined or the axis does not exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::testing::iota;
using nd::testing::make;
using nd::testing::values_of;

// Expected results of both reductions over the same matrix for one axis; a negative axis counts
// from the end, so -1 matches 1 and -2 matches 0.
struct reduction_case {
    std::int64_t axis;
    std::vector<bool> all;
    std::vector<bool> any;
};

TEST(logical_reductions, along_each_axis_of_a_matrix)
{
    const nd::array a = make<bool>({true, false, true, true, true, false}, {3, 2});
    for (const auto& c :
         {reduction_case{0, {true, false}, {true, true}}, reduction_case{1, {false, true, false}, {true, true, true}},
          reduction_case{-1, {false, true, false}, {true, true, true}},
          reduction_case{-2, {true, false}, {true, true}}}) {
        EXPECT_EQ(values_of<bool>(nd::all(a, c.axis)), c.all) << c.axis;
        EXPECT_EQ(values_of<bool>(nd::any(a, c.axis)), c.any) << c.axis;
        EXPECT_EQ(values_of<bool>(nd::eval(nd::all(a, c.axis))), c.all) << c.axis;
    }
}

TEST(logical_reductions, inner_axis_of_a_cube)
{
    // Elements 0..11 of shape [2, 3, 2]: only element (0, 0, 0) is zero.
    const nd::array a = iota<std::int32_t>({2, 3, 2});
    // Result (0, 0) combines elements 0, 2 and 4 and is false because of the zero; (0, 1) combines
    // 1, 3 and 5.
    const nd::array all = nd::all(a, 1);
    EXPECT_EQ(all.shape(), (icm::shape{2, 2}));
    EXPECT_EQ(values_of<bool>(all), (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(values_of<bool>(nd::any(a, 2)), std::vector<bool>(6, true));
    EXPECT_EQ(values_of<bool>(nd::all(a, 2)), (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(logical_reductions, single_extent_axis_keeps_the_values)
{
    // With one element along the axis there is nothing to combine, so the values come back in
    // their own dtype, not as booleans.
    const nd::array a = make<std::int64_t>({5, -6, 7}, {1, 3});
    const nd::array r = nd::all(a, 0);
    EXPECT_EQ(r.dtype(), nd::dtype::int64);
    EXPECT_EQ(values_of<std::int64_t>(r), (std::vector<std::int64_t>{5, -6, 7}));
    const nd::array column = nd::any(make<float>({1.5f, 0.0f}, {2, 1}), 1);
    EXPECT_EQ(values_of<float>(column), (std::vector<float>{1.5f, 0.0f}));
}

TEST(logical_reductions, axis_out_of_range_and_empty_input)
{
    const nd::array a = iota<std::int32_t>({2, 2});
    // Two dimensions allow axes -2 to 1, so these are the nearest invalid ones. The message quotes
    // the axis as passed.
    for (const std::int64_t axis : {2, -3}) {
        try {
            nd::all(a, axis);
            FAIL() << axis;
        } catch (const nd::invalid_operation& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Invalid Operation: Axis " + std::to_string(axis) + " is out of bounds 2.");
        }
    }
    // For these inputs axis 5 gives the same empty boolean result as axis 0 instead of the bounds
    // error.
    for (const nd::array& empty : {nd::array(3), iota<float>({2, 0})}) {
        for (const std::int64_t axis : {0, 5}) {
            const nd::array r = nd::any(empty, axis);
            EXPECT_EQ(r.dtype(), nd::dtype::boolean);
            EXPECT_EQ(r.shape(), (icm::shape{0}));
        }
    }
}

} // namespace
