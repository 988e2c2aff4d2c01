/*
 * Checks views that select along the leading dimensions of an array without copying it. Selectors
 * are first turned into index mappings for a given extent; views built from them are then read by
 * flat element, by sub-array and after evaluation, and compared with positions worked out by hand.
 * Sources are mostly filled with consecutive numbers from 0, so a value read from a view names the
 * source element it came from. Rectangular sources and sources with rows of differing length are
 * both covered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/kinds/strided_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::slice_spec;
using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::is_kind;
using nd::testing::list_of;
using nd::testing::mapping;
using nd::testing::values_of;

// An absent bound leaves that end to the conversion, which knows the extent: with extent 10, a
// start of 2 and no stop selects 2 to 9.
nd::dimension_selector range(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step = 1)
{
    return slice_spec{start, stop, step};
}

nd::dimension_selector index(std::int64_t i)
{
    return slice_spec::single_index(i);
}

TEST(to_index_mapping, converts_selectors_for_an_extent)
{
    struct conversion_case {
        nd::dimension_selector selector;
        std::vector<long> positions;
        mapping::kind_type kind;
    };
    // A stop of -1 with a negative step is the position before element 0, not the last element, so
    // 7, -1, -1 runs down to 0. A stop past the extent is cut to it, and the stop itself is
    // excluded: 9, 2, -3 gives 9, 6, 3.
    const conversion_case cases[] = {
        {range(2, std::nullopt), {2, 3, 4, 5, 6, 7, 8, 9}, mapping::slice_kind},
        {range(std::nullopt, 100, 2), {0, 2, 4, 6, 8}, mapping::slice_kind},
        {range(7, -1, -1), {7, 6, 5, 4, 3, 2, 1, 0}, mapping::slice_kind},
        {range(9, 2, -3), {9, 6, 3}, mapping::slice_kind},
        {index(3), {3}, mapping::single_index_kind},
        {slice_spec{std::nullopt, slice_spec::single_index_stop, slice_spec::single_index_step},
         {0},
         mapping::single_index_kind},
        {list_of({5, 1}), {5, 1}, mapping::list_kind},
    };
    for (const auto& c : cases) {
        const mapping m = nd::impl::to_index_mapping(c.selector, 10);
        EXPECT_EQ(m.kind(), c.kind);
        const auto all = m.materialize();
        EXPECT_EQ(std::vector<long>(all.begin(), all.end()), c.positions);
    }
    expect_error<nd::invalid_operation>([] { (void)nd::impl::to_index_mapping(range(0, 5, 0), 10); },
                                        "Invalid Operation: slice step cannot be zero");
}

// Source element numbers of view element i, computed the plain way.
std::vector<float> expected_elements(const icm::shape& s, const std::vector<std::vector<long>>& selected)
{
    // Needs a shape of three dimensions with the last one taken whole. For shape 4, 5, 6 the pair
    // a = 1, b = 4 starts at (1 * 5 + 4) * 6 = 54.
    std::vector<float> out;
    const auto inner = s[2];
    for (long a : selected[0]) {
        for (long b : selected[1]) {
            for (long c = 0; c < inner; ++c) {
                out.push_back(static_cast<float>((a * s[1] + b) * inner + c));
            }
        }
    }
    return out;
}

TEST(strided_array, views_each_leading_dimension)
{
    // The selected positions are spelled out beside the selectors, so the expected values don't
    // depend on the conversion under test.
    struct view_case {
        const char* name;
        nd::dimension_selectors selectors;
        std::vector<std::vector<long>> selected;
    };
    const icm::shape s{4, 5, 6};
    const view_case cases[] = {
        {"slice and list", {range(1, 3), list_of({4, 0})}, {{1, 2}, {4, 0}}},
        {"reversed both", {range(3, -1, -1), range(4, -1, -2)}, {{3, 2, 1, 0}, {4, 2, 0}}},
        {"repeated and stepped", {mapping::repeated(2, 2), range(std::nullopt, std::nullopt, 3)}, {{2, 2}, {0, 3}}},
    };
    const nd::array source = iota<float>(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array view = nd::impl::make_strided_array(source, c.selectors);
        EXPECT_TRUE(is_kind<nd::impl::strided_array<float>>(view));
        // The last dimension has no selector and keeps its full extent of 6.
        const icm::shape expected_shape{static_cast<std::int64_t>(c.selected[0].size()),
                                        static_cast<std::int64_t>(c.selected[1].size()), 6};
        EXPECT_EQ(view.shape(), expected_shape);
        EXPECT_EQ(view.ndim(), 3);
        EXPECT_EQ(view.flags(), 0);
        EXPECT_EQ(view.mode(), nd::array::storage_mode::shared_holder);
        const auto expected = expected_elements(s, c.selected);
        EXPECT_EQ(values_of<float>(view), expected);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The two raw reads differ: raw_u32 returns the float's bit pattern, while raw_u16
            // returns the value converted to an integer. For 54 these are 0x42580000 and 54.
            std::uint32_t bits = 0;
            std::memcpy(&bits, &expected[i], 4);
            ASSERT_EQ(view.raw_u32(i), bits) << i;
            ASSERT_EQ(view.raw_u16(i), static_cast<std::uint16_t>(expected[i])) << i;
        }
        // Sub-arrays: row r is the list of selected rows of the source's row.
        const nd::array row = view[1];
        EXPECT_EQ(row.shape(), (icm::shape{expected_shape[1], 6}));
        // Comparing addresses proves the sub-array points into the source's memory. In the first
        // case row 1 is source row 2 and its first entry is column 4, so it starts (2 * 5 + 4) * 6
        // = 84 floats in.
        EXPECT_EQ(row[0].typed_data<float>().data(),
                  source.typed_data<float>().data() + (c.selected[0][1] * 5 + c.selected[1][0]) * 6);
        const nd::array evaluated = nd::eval(view);
        EXPECT_TRUE(evaluated.is_contiguous());
        EXPECT_EQ(evaluated.shape(), expected_shape);
        EXPECT_EQ(values_of<float>(evaluated), expected);
    }
}

TEST(strided_array, a_leading_single_index_drops_its_dimension)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 5});
    // Row 2 of a 4 by 5 source starts at element 10, so columns 0 to 2 read 10, 11, 12 and only
    // the column dimension remains.
    const nd::array view = nd::impl::make_strided_array(source, {index(2), range(0, 3)});
    EXPECT_EQ(view.shape(), (icm::shape{3}));
    EXPECT_EQ(view.ndim(), 1);
    EXPECT_EQ(values_of<std::int32_t>(view), (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(view[1].ndim(), 0);
    EXPECT_EQ(view[1].value<std::int32_t>(0), 11);
    // The single index may also come second: rows 3 and 1 at column 4 are 3 * 5 + 4 = 19 and 1 * 5
    // + 4 = 9.
    const nd::array middle = nd::impl::make_strided_array(source, {range(3, -1, -2), index(4)});
    EXPECT_EQ(middle.shape(), (icm::shape{2}));
    EXPECT_EQ(values_of<std::int32_t>(middle), (std::vector<std::int32_t>{19, 9}));
}

TEST(strided_array, making_and_reading_failures)
{
    const char* const bounds = "Invalid Operation: Subscript index is out of array bounds.";
    const nd::array source = iota<std::int32_t>(icm::shape{3, 5});
    // List entries are not checked when the view is made, only when read. Column 7 fails although
    // element 7 exists in the 15-element source, so the check is against the dimension's extent
    // and not the total size.
    const nd::array past = nd::impl::make_strided_array(source, {range(0, 2), list_of({1, 7})});
    EXPECT_EQ(past.value<std::int32_t>(0), 1);
    expect_error<nd::invalid_operation>([&] { (void)past.value<std::int32_t>(1); }, bounds);
    expect_error<nd::invalid_operation>([&] { (void)past[1][1]; }, bounds);
    // A negative list entry is out of bounds; it does not count from the end.
    const nd::array negative = nd::impl::make_strided_array(source, {list_of({-1}), range(0, 2)});
    expect_error<nd::invalid_operation>([&] { (void)negative.value<std::int32_t>(0); }, bounds);
    expect_error<nd::invalid_operation>([&] { (void)negative[0]; }, bounds);
    // The view's own row count is the limit: it has two rows, though the source has three.
    expect_error<nd::invalid_operation>([&] { (void)past[2]; }, bounds);
    expect_error<nd::invalid_operation>(
        [&] {
            (void)nd::impl::make_strided_array(source, {range(0, 1), range(0, 1), range(0, 1)});
        },
        "Invalid Operation: Can't slice array with more dimensions");
    // Unlike a bad list entry, a zero step is refused while the view is being made.
    expect_error<nd::invalid_operation>(
        [&] {
            (void)nd::impl::make_strided_array(source, {range(0, 1), range(0, 1, 0)});
        },
        "Invalid Operation: slice step cannot be zero");
    expect_error<nd::invalid_operation>(
        [&] {
            (void)nd::impl::make_strided_array(nd::array(std::int8_t{1}), {range(0, 1), range(0, 1)});
        },
        "Invalid Operation: Can't slice array with more dimensions");
    // A view over objects can be made; it is the dictionary read through its holder that throws.
    const nd::array dicts = nd::impl::make_strided_array(nd::testing::iota_of(nd::dtype::object, icm::shape{2, 2}),
                                                         {range(0, 2), range(1, 2)});
    expect_error<nd::non_numeric_dtype>([&] { (void)dicts.holder()->dict_at(0); }, "Dtype object is not numeric.");
    expect_error<nd::invalid_operation>(
        [&] { (void)past.holder()->stride(mapping::trivial(1)); },
        "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.");
}

TEST(strided_array, zero_and_one_selectors_do_not_make_a_strided_view)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 5});
    // With no selectors the result shares the source's memory and shape.
    const nd::array same = nd::impl::make_strided_array(source, {});
    EXPECT_EQ(same.data().data(), source.data().data());
    EXPECT_EQ(same.shape(), source.shape());
    const nd::array one = nd::impl::make_strided_array(source, {range(1, 3)});
    EXPECT_FALSE(is_kind<nd::impl::strided_array<std::int32_t>>(one));
    EXPECT_EQ(values_of<std::int32_t>(nd::eval(one)), (std::vector<std::int32_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(strided_array, views_of_views_compose)
{
    const nd::array source = iota<std::int32_t>(icm::shape{4, 5});
    const nd::array inner = nd::impl::make_strided_array(source, {range(3, -1, -1), range(0, 5, 2)});
    // Outer positions index the inner view. Its rows 0 and 3 are source rows 3 and 0, and its
    // columns 2, 1, 0 are source columns 4, 2, 0, hence 19, 17, 15 and then 4, 2, 0.
    const nd::array outer = nd::impl::make_strided_array(inner, {list_of({0, 3}), range(2, -1, -1)});
    EXPECT_EQ(values_of<std::int32_t>(outer), (std::vector<std::int32_t>{19, 17, 15, 4, 2, 0}));
}

TEST(strided_dynamic_array, slices_every_row_by_its_own_extents)
{
    // The rows are {0, 1}, {10, 11, 12} and {20, 21, 22, 23}, so one column range can fit some
    // rows and overrun others.
    std::vector<nd::array> rows;
    for (int r = 0; r < 3; ++r) {
        rows.push_back(iota<std::int16_t>(icm::shape{r + 2}, 10 * r));
    }
    const nd::array source = nd::testing::dynamic_of(rows);
    // The column range is cut to each row's length: 1 to 3 leaves only {1} in the first row but
    // {11, 12} in the second.
    const nd::array view = nd::impl::make_strided_array(source, {range(0, 2), range(1, 3)});
    EXPECT_TRUE(is_kind<nd::impl::strided_dynamic_array>(view));
    // The shape holds just the row count, as the row lengths differ, while ndim still matches the
    // source.
    EXPECT_EQ(view.shape(), (icm::shape{2}));
    EXPECT_EQ(view.ndim(), source.ndim());
    EXPECT_EQ(view.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(nd::testing::rows_of<std::int16_t>(view), (std::vector<std::vector<std::int16_t>>{{1}, {11, 12}}));
    // Flat positions run across rows of unequal length: position 0 is the 1 of the first row, so
    // position 1 is already 11.
    EXPECT_EQ(view.raw_u16(1), 11);
    const nd::array reversed = nd::impl::make_strided_array(source, {range(2, -1, -1), range(1, -1, -1)});
    EXPECT_EQ(nd::testing::rows_of<std::int16_t>(reversed),
              (std::vector<std::vector<std::int16_t>>{{21, 20}, {11, 10}, {1, 0}}));
    // Here a leading single index keeps its dimension with extent 1, whereas a rectangular source
    // drops it.
    const nd::array single = nd::impl::make_strided_array(source, {index(1), range(0, 1)});
    EXPECT_EQ(single.shape(), (icm::shape{1}));
    EXPECT_EQ(single.ndim(), source.ndim());
    expect_error<nd::invalid_operation>([&] { (void)view[2]; },
                                        "Invalid Operation: Subscript index is out of array bounds.");
}

} // namespace
