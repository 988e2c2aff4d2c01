/*
 * Compares the lower and upper extents that nd::shape_bounds gives for each dimension with a table
 * of expected values. An upper bound is expected only in the cases where arrays of equal rank
 * differ in some extent; fixed, equal, empty and mixed-rank inputs have none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/values/shape_bounds.hpp"

namespace {

using nd::testing::dynamic_of;
using nd::testing::iota;

std::vector<std::int64_t> as_vector(const nd::extent_bounds::extents& e)
{
    return {e.begin(), e.end()};
}

TEST(shape_bounds, summarises_fixed_and_dynamic_shapes)
{
    struct bounds_case {
        const char* what;
        nd::array a;
        std::vector<std::int64_t> lower;
        std::optional<std::vector<std::int64_t>> upper;
    };
    // In the nested case the outer rows hold 2 and 1 arrays, which gives 1 to 2. The innermost
    // arrays have 1, 3 and 2 rows, which gives 1 to 3.
    const nd::array inner = dynamic_of({iota<float>({1, 2}), iota<float>({3, 2})});
    const std::vector<bounds_case> cases = {
        {"fixed", iota<float>({3, 4}), {3, 4}, std::nullopt},
        {"scalar", nd::array(1.0f), {}, std::nullopt},
        {"varying first row extent",
         dynamic_of({iota<float>({2, 5}), iota<float>({4, 5}), iota<float>({1, 5})}),
         {3, 1, 5},
         std::vector<std::int64_t>{3, 4, 5}},
        {"equal rows", dynamic_of({iota<float>({2, 5}), iota<float>({2, 5})}), {2, 2, 5}, std::nullopt},
        {"empty", dynamic_of({}), {0}, std::nullopt},
        {"ranks differ", dynamic_of({iota<float>({3}), iota<float>({3, 2})}), {2, 3, 2}, std::nullopt},
        {"nested dynamic",
         dynamic_of({inner, dynamic_of({iota<float>({2, 2})})}),
         {2, 1, 1, 2},
         std::vector<std::int64_t>{2, 2, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b = nd::shape_bounds(c.a);
        EXPECT_EQ(as_vector(b.lower), c.lower);
        // Stops here on a mismatch, so that c.upper surely has a value when it is dereferenced
        // below.
        ASSERT_EQ(b.upper.has_value(), c.upper.has_value());
        if (b.upper) {
            EXPECT_EQ(as_vector(*b.upper), *c.upper);
        }
    }
}

} // namespace
