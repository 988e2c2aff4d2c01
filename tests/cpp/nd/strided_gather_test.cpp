/*
 * Drives the strided copy with hand-built axes and compares the output with elements worked out
 * from the source. view_of turns a start and step per dimension into axes, and gathered sizes the
 * output from those axes and runs the copy. The first test also passes the same axes to
 * strided_offset, so the bulk copy and the single-element lookup have to agree on every position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "nd/kinds/strided_gather.hpp"

namespace {

using nd::impl::strided_axis;

// The axes of a view over a row-major source of extents `source` that takes
// positions start + p * step, p < extent, in every dimension.
std::vector<strided_axis> view_of(const std::vector<std::int64_t>& source, const std::vector<std::int64_t>& extent,
                                  const std::vector<std::int64_t>& start, const std::vector<std::int64_t>& step)
{
    std::vector<strided_axis> axes(source.size());
    std::int64_t s = 1;
    std::int64_t v = 1;
    // Going from the last dimension outwards, s and v hold the products of the extents to the
    // right. For a {4, 6} source and a {2, 2} view the column axis gets strides 1 and 1, the row
    // axis 6 and 2.
    for (std::size_t d = source.size(); d-- > 0;) {
        axes[d] = {extent[d], start[d], step[d], s, v};
        s *= source[d];
        v *= extent[d];
    }
    return axes;
}

template <typename T>
std::vector<T> gathered(const std::vector<strided_axis>& axes, const std::vector<T>& source)
{
    // Starting from 1 gives one element for no axes, and a single zero extent makes the output
    // empty.
    std::int64_t n = 1;
    for (const auto& a : axes) {
        n *= a.extent;
    }
    std::vector<T> out(static_cast<std::size_t>(n));
    nd::impl::strided_gather<T>(axes, source.data(), out.data());
    return out;
}

TEST(strided_gather, copies_the_selected_elements_in_view_order)
{
    // A 4 x 6 source holding 10 * row + column.
    std::vector<std::int32_t> source(24);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 6; ++c) {
            source[static_cast<std::size_t>(r * 6 + c)] = 10 * r + c;
        }
    }
    struct gather_case {
        const char* what;
        std::vector<strided_axis> axes;
        std::vector<std::int32_t> expected;
    };
    // start is the first position taken, so a negative step begins at the high end: {3, 5} with
    // steps {-1, -2} visits rows 3 and 2 and columns 5, 3 and 1, giving 35, 33, 31, 25, 23, 21.
    const std::vector<gather_case> cases = {
        {"rows 1 and 3, columns 0 and 3", view_of({4, 6}, {2, 2}, {1, 0}, {2, 3}), {10, 13, 30, 33}},
        {"everything", view_of({4, 6}, {1, 6}, {2, 0}, {1, 1}), {20, 21, 22, 23, 24, 25}},
        {"reversed rows and columns", view_of({4, 6}, {2, 3}, {3, 5}, {-1, -2}), {35, 33, 31, 25, 23, 21}},
        {"an empty dimension", view_of({4, 6}, {0, 6}, {0, 0}, {1, 1}), {}},
        {"one dimension", view_of({24}, {3}, {4}, {5}), {4, 13, 22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gathered(c.axes, source), c.expected);
        // The element access reads each element from the offset the gather
        // read it from.
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const auto offset = nd::impl::strided_offset(c.axes, static_cast<std::int64_t>(i));
            ASSERT_TRUE(offset.has_value());
            EXPECT_EQ(source[static_cast<std::size_t>(*offset)], c.expected[i]);
        }
        // These are the nearest positions outside the view. For the empty dimension the size is 0,
        // so even position 0 must have no offset.
        EXPECT_FALSE(nd::impl::strided_offset(c.axes, static_cast<std::int64_t>(c.expected.size())).has_value());
        EXPECT_FALSE(nd::impl::strided_offset(c.axes, -1).has_value());
    }
}

TEST(strided_gather, moves_every_element_width)
{
    // Rows 0 and 1 with columns 1 and 3 of a row-major 2 x 4 source: 0 * 4 + 1, 0 * 4 + 3, 1 * 4 +
    // 1 and 1 * 4 + 3.
    const auto axes = view_of({2, 4}, {2, 2}, {0, 1}, {1, 2});
    const std::vector<std::size_t> positions = {1, 3, 5, 7};
    // The argument only carries the element type. A failed ASSERT_EQ leaves just this lambda, so
    // the remaining widths still run.
    const auto check = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> source(8);
        for (std::size_t i = 0; i < 8; ++i) {
            source[i] = static_cast<T>(i + 1);
        }
        const auto out = gathered(axes, source);
        ASSERT_EQ(out.size(), positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) {
            EXPECT_TRUE(out[k] == source[positions[k]]);
        }
    };
    check(std::uint8_t{});
    check(std::uint16_t{});
    check(std::uint32_t{});
    check(std::uint64_t{});
    check(__int128{});
}

} // namespace
