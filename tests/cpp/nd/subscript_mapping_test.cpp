/*
 * Checks how nd::subscript chooses a result from the kind of mapping it is given. Trivial mappings
 * and slices of step one become row ranges that share the source's elements, other row selections
 * become strided views, and a single index returns the row itself. A single index is also resolved
 * at once: too large a number is lowered to the last row, while a negative one or an empty source
 * throws. The last test calls the strided path directly to see that a holder's own stride takes
 * precedence.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/kinds/subscript.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::is_kind;
using nd::testing::list_of;
using nd::testing::mapping;
using nd::testing::rows_of;
using rows = std::vector<std::vector<std::int32_t>>;

TEST(subscript, selects_rows_by_mapping_kind)
{
    struct row_case {
        const char* name;
        mapping m;
        rows expected;
        bool strided;
    };
    // The choice follows the mapping's kind, not its row count: slice(3, 1, 1) selects nothing yet
    // is no strided view, while the equally empty default mapping is one. A backward slice is
    // strided even with a step of size one.
    const row_case cases[] = {
        {"trivial", mapping::trivial(2), {{0, 1}, {2, 3}}, false},
        {"unit slice", mapping::slice(1, 4, 1), {{2, 3}, {4, 5}, {6, 7}}, false},
        {"stop before start", mapping::slice(3, 1, 1), {}, false},
        {"step two", mapping::slice(0, 5, 2), {{0, 1}, {4, 5}, {8, 9}}, true},
        {"backwards", mapping::slice(4, -1, -1), {{8, 9}, {6, 7}, {4, 5}, {2, 3}, {0, 1}}, true},
        {"list", list_of({4, 0, 4}), {{8, 9}, {0, 1}, {8, 9}}, true},
        {"empty", mapping(), {}, true},
    };
    const nd::array source = iota<std::int32_t>(icm::shape{5, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array view = nd::subscript(source, c.m);
        EXPECT_EQ(rows_of<std::int32_t>(view), c.expected);
        EXPECT_EQ((is_kind<nd::impl::single_strided_array<std::int32_t, long>>(view)), c.strided);
    }
    // Row ranges share the source's elements.
    const nd::array ranged = nd::subscript(source, mapping::slice(1, 4, 1));
    // Row 1 of a two-wide source begins two elements in, and the equal address rules out a copy.
    EXPECT_EQ(ranged[0].typed_data<std::int32_t>().data(), source.typed_data<std::int32_t>().data() + 2);
}

TEST(subscript, a_single_index_past_the_end_gives_the_last_row)
{
    const nd::array source = iota<std::int32_t>(icm::shape{3, 2});
    // With three rows, index 3 is the first past the end and 100 is far past it; both give row 2,
    // which holds 4 and 5.
    const std::pair<long, std::vector<std::int32_t>> cases[] = {{0, {0, 1}}, {1, {2, 3}}, {3, {4, 5}}, {100, {4, 5}}};
    for (const auto& [index, expected] : cases) {
        const nd::array row = nd::subscript(source, mapping::single_index(index));
        EXPECT_EQ(row.ndim(), 1);
        EXPECT_EQ(nd::testing::values_of<std::int32_t>(row), expected) << index;
    }
}

TEST(subscript, single_index_errors)
{
    // Without rows there is no last row to fall back on, so index 0 fails as well, and the message
    // repeats the index asked for.
    const nd::array empty = iota<std::int32_t>(icm::shape{0, 2});
    expect_error<nd::index_out_of_bounds>([&] { (void)nd::subscript(empty, mapping::single_index(0)); },
                                          "Cannot subscript an empty array. Tried to subscript with index: 0");
    expect_error<nd::index_out_of_bounds>([&] { (void)nd::subscript(empty, mapping::single_index(7)); },
                                          "Cannot subscript an empty array. Tried to subscript with index: 7");
    const nd::array source = iota<std::int32_t>(icm::shape{3});
    // Only the upper end is clamped. A negative index is neither raised to 0 nor counted from the
    // end.
    expect_error<nd::index_out_of_bounds>([&] { (void)nd::subscript(source, mapping::single_index(-1)); },
                                          "Index -1 is out of bounds [0-3)");
    // A scalar and a null array have no size to compare the index with, so the error is
    // invalid_operation and not index_out_of_bounds.
    expect_error<nd::invalid_operation>([] { (void)nd::subscript(nd::array(2.0), mapping::single_index(0)); },
                                        "Invalid Operation: Can't get size of scalar array.");
    expect_error<nd::invalid_operation>([] { (void)nd::subscript(nd::array(), mapping::single_index(0)); },
                                        "Invalid Operation: Null array");
}

TEST(subscript, general_selections_use_the_holders_own_stride)
{
    // The result is the number of rows in the list. The kind's elements and rows all read as 0, so
    // 2 can only come from its own stride.
    const nd::array result = nd::impl::select_strided(nd::testing::striding_array(), list_of({3, 1}));
    EXPECT_EQ(result.value<std::int32_t>(0), 2);
}

} // namespace
