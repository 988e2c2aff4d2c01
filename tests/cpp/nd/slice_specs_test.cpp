/*
 * Checks nd::slice with one selector per leading dimension, in three parts: refused selectors,
 * contiguous sources and other sources. Contiguous sources give sliced_array views, while wrapped,
 * lazy, already sliced and dynamic sources give strided kinds. Besides the values, the tests
 * therefore check the concrete kind of several results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kinds/slice.hpp"
#include "nd/kinds/sliced_array.hpp"
#include "nd/kinds/strided_array.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::slice_spec;
using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::is_kind;
using nd::testing::values_of;
using specs = std::vector<slice_spec>;

TEST(slice, rejects_negative_values)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 4});
    // The negative value stands in turn in the start, the stop, the step and a single index of the
    // second dimension. All of them give the same message.
    const specs rejected[] = {
        {slice_spec{-1, 2, 1}},
        {slice_spec{0, -1, 1}},
        {slice_spec{std::nullopt, std::nullopt, -1}},
        {slice_spec{}, slice_spec::single_index(-2)},
    };
    for (const auto& s : rejected) {
        expect_error<nd::invalid_operation>([&] { (void)nd::slice(source, s); },
                                            "Invalid Operation: Negative slice is not supported.");
    }
    expect_error<nd::invalid_operation>(
        [&] {
            (void)nd::slice(source, specs{slice_spec{0, 2, 0}});
        },
        "Invalid Operation: slice step cannot be zero");
    // The message puts the rank of the source first and the number of selectors second.
    expect_error<nd::shape_dimensions_do_not_match>(
        [&] {
            (void)nd::slice(source, specs{slice_spec{}, slice_spec{}, slice_spec{}});
        },
        "Shape dimensions do not match 2 != 3 ");
}

TEST(slice, contiguous_arrays_become_sliced_views)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 5});
    // Rows 1 and 3 are taken, and the stop of 100 is clamped to 5, which leaves columns 3 and 4.
    // An element is row * 5 + column, so row 1 gives 8 and 9 and row 3 gives 18 and 19.
    const nd::array view = nd::slice(source, specs{slice_spec{1, std::nullopt, 2}, slice_spec{3, 100, 1}});
    EXPECT_TRUE((is_kind<nd::impl::sliced_array<std::int32_t, long>>(view)));
    EXPECT_EQ(view.shape(), (icm::shape{2, 2}));
    EXPECT_EQ(values_of<std::int32_t>(view), (std::vector<std::int32_t>{8, 9, 18, 19}));
    // A single index keeps its dimension here with extent 1, so the result still has two
    // dimensions.
    const nd::array single = nd::slice(source, specs{slice_spec::single_index(3)});
    EXPECT_EQ(single.shape(), (icm::shape{1, 5}));
    EXPECT_EQ(values_of<std::int32_t>(nd::eval(single)), (std::vector<std::int32_t>{15, 16, 17, 18, 19}));
    const nd::array texts = nd::slice(nd::testing::iota_of(nd::dtype::str, icm::shape{4}), specs{slice_spec{1, 3, 1}});
    EXPECT_TRUE((is_kind<nd::impl::sliced_array<std::string_view, long>>(texts)));
}

TEST(slice, other_arrays_take_the_strided_route)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 5});
    // These select rows 0 and 3 and columns 1 and 3, which are the values 1, 3, 16 and 18.
    const specs two{slice_spec{0, 4, 3}, slice_spec{1, 5, 2}};
    const std::vector<std::int32_t> expected{1, 3, 16, 18};
    const nd::array sliced = nd::slice(source, two);
    // The last input is already 2 by 2. Slicing it again with the same selectors leaves only row 0
    // and column 1, hence the shape {1, 1}.
    const std::pair<nd::array, icm::shape> inputs[] = {
        {nd::testing::opaque(source), {2, 2}}, {nd::testing::lazy_returning(source), {2, 2}}, {sliced, {1, 1}}};
    for (const auto& [input, shape] : inputs) {
        const nd::array view = nd::slice(input, two);
        EXPECT_TRUE(is_kind<nd::impl::strided_array<std::int32_t>>(view));
        EXPECT_EQ(view.shape(), shape);
    }
    EXPECT_EQ(values_of<std::int32_t>(nd::slice(nd::testing::opaque(source), two)), expected);
    // Row 1 and column 1 of the 2 by 2 view are row 3 and column 3 of the source: 3 * 5 + 3 = 18.
    EXPECT_EQ(values_of<std::int32_t>(nd::slice(sliced, specs{slice_spec{1, 2, 1}, slice_spec{1, 2, 1}})),
              (std::vector<std::int32_t>{18}));
    std::vector<nd::array> rows;
    // The rows have 2, 3 and 4 elements. With three rows, a step of 3 reaches only row 0, which
    // holds 0 and 1, and starting at column 1 leaves the single value 1.
    for (int r = 0; r < 3; ++r) {
        rows.push_back(iota<std::int32_t>(icm::shape{r + 2}));
    }
    const nd::array dynamic = nd::slice(nd::testing::dynamic_of(rows), two);
    EXPECT_TRUE(is_kind<nd::impl::strided_dynamic_array>(dynamic));
    EXPECT_EQ(nd::testing::rows_of<std::int32_t>(dynamic), (std::vector<std::vector<std::int32_t>>{{1}}));
    // One selector is enough for a source with two dimensions, and it gives the single-dimension
    // strided kind instead of the general one.
    const nd::array one = nd::slice(nd::testing::opaque(source), specs{slice_spec{0, 4, 2}});
    EXPECT_TRUE((is_kind<nd::impl::single_strided_array<std::int32_t, long>>(one)));
}

} // namespace
