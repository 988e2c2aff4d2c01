/*
 * Applies one selector at a time to the first dimension of an array and checks the values, the
 * rank and whether the result is a strided view. Each source value equals its index, so an
 * expected list can be read as the positions that were picked. A second test checks the exception
 * type and message of four failing inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/kinds/strided_array.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::slice_spec;
using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::values_of;

TEST(slice_first_dimension, one_selector_gives_a_row_a_range_or_a_view)
{
    struct first_case {
        const char* name;
        nd::dimension_selector selector;
        std::vector<std::int64_t> expected;
        std::uint8_t ndim;
        bool strided;
    };
    // An index past the end is clamped, so 12 picks element 9. In the reversed case, the stop of
    // -1 means one before element 0 and does not count from the end. The mapping may name an
    // element twice.
    const first_case cases[] = {
        {"open stop", slice_spec{2, std::nullopt, 1}, {2, 3, 4, 5, 6, 7, 8, 9}, 1, false},
        {"single index", slice_spec::single_index(3), {3}, 0, false},
        {"index past the end", slice_spec::single_index(12), {9}, 0, false},
        {"step two", slice_spec{1, 8, 2}, {1, 3, 5, 7}, 1, true},
        {"reversed", slice_spec{9, -1, -1}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 1, true},
        {"mapping", nd::testing::list_of({0, 0}), {0, 0}, 1, true},
    };
    const nd::array source = iota<std::int64_t>(icm::shape{10});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array result = nd::impl::slice_first_dimension(source, c.selector);
        EXPECT_EQ(values_of<std::int64_t>(result), c.expected);
        EXPECT_EQ(result.ndim(), c.ndim);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's argument list.
        EXPECT_EQ((nd::testing::is_kind<nd::impl::single_strided_array<std::int64_t, long>>(result)), c.strided);
    }
}

TEST(slice_first_dimension, failures)
{
    // A scalar has no first dimension to slice, and is refused with the message about an empty
    // array.
    expect_error<nd::invalid_operation>(
        [] {
            (void)nd::impl::slice_first_dimension(nd::array(std::int32_t{5}), slice_spec{0, 1, 1});
        },
        "Invalid Operation: Can't slice empty array.");
    // Unlike index 12 over ten elements, index 4 here has no last element to be clamped to, so it
    // is an error.
    expect_error<nd::index_out_of_bounds>(
        [] { (void)nd::impl::slice_first_dimension(iota<std::int32_t>(icm::shape{0}), slice_spec::single_index(4)); },
        "Cannot subscript an empty array. Tried to subscript with index: 4");
    expect_error<nd::invalid_operation>(
        [] {
            (void)nd::impl::slice_first_dimension(iota<std::int32_t>(icm::shape{3}), slice_spec{0, 3, 0});
        },
        "Invalid Operation: slice step cannot be zero");
    expect_error<nd::invalid_operation>(
        [] {
            (void)nd::impl::slice_first_dimension(nd::array(), slice_spec{0, 3, 1});
        },
        "Invalid Operation: Null array");
}

} // namespace
