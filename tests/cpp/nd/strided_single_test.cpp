/*
 * Builds views that pick whole rows of a source through an index mapping, then checks what they
 * report and what they read. nd::stride receives the source and a moved mapping; the result is
 * read through value, the raw reads, subscripts and nd::eval and compared with rows worked out by
 * hand. Row numbers are checked when a row or element is read, while a source without a dtype or a
 * row dimension fails in nd::stride itself. A dynamic source gives a different kind of view, and a
 * holder with its own stride answers for itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/exception.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::is_kind;
using nd::testing::list_of;
using nd::testing::mapping;
using nd::testing::values_of;

// The sources come from iota, so an element's value is also its number in the source and one list
// serves for both.
struct single_case {
    const char* name;
    icm::shape source_shape;
    mapping m;
    icm::shape view_shape;
    std::vector<float> elements; // source element numbers, in view order
};

TEST(single_strided_array, views_the_selected_rows)
{
    // The slice (4, -1, -2) visits rows 4, 2 and 0, its stop being exclusive, so three-wide rows
    // start at elements 12, 6 and 0. A single index drops the row dimension, {4, 3} becoming {3}
    // and {4} becoming {}, whereas an empty mapping keeps it with extent 0.
    const single_case cases[] = {
        {"backward slice", {5, 3}, mapping::slice(4, -1, -2), {3, 3}, {12, 13, 14, 6, 7, 8, 0, 1, 2}},
        {"list with repeats", {4, 2}, list_of({3, 3, 0}), {3, 2}, {6, 7, 6, 7, 0, 1}},
        {"single index of a matrix", {4, 3}, mapping::single_index(2), {3}, {6, 7, 8}},
        {"single index of a vector", {4}, mapping::single_index(2), {}, {2}},
        {"repeated row", {6}, mapping::repeated(1, 3), {3}, {1, 1, 1}},
        {"empty mapping", {3, 2}, mapping(), {0, 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array source = iota<float>(c.source_shape);
        // nd::stride is given an rvalue and the cases are const, so each round moves from its own
        // copy.
        mapping m = c.m;
        const nd::array view = nd::stride(source, std::move(m));
        EXPECT_TRUE((is_kind<nd::impl::single_strided_array<float, long>>(view)));
        EXPECT_EQ(view.shape(), c.view_shape);
        EXPECT_EQ(view.ndim(), c.view_shape.size());
        EXPECT_EQ(view.dtype(), nd::dtype::float32);
        EXPECT_EQ(view.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(view.flags(), 0);
        EXPECT_EQ(values_of<float>(view), c.elements);
        for (std::size_t i = 0; i < c.elements.size(); ++i) {
            // A raw read of the dtype's own width gives the bit pattern, not a converted number:
            // 1.0f reads as 0x3f800000. The expected bits therefore come from memcpy.
            std::uint32_t bits = 0;
            std::memcpy(&bits, &c.elements[i], 4);
            EXPECT_EQ(view.raw_u32(i), bits);
        }
        if (!c.elements.empty()) {
            const nd::array evaluated = nd::eval(view);
            EXPECT_TRUE(evaluated.is_contiguous());
            EXPECT_EQ(evaluated.shape(), c.view_shape);
            EXPECT_EQ(values_of<float>(evaluated), c.elements);
        }
    }
}

TEST(single_strided_array, rows_share_the_source_elements)
{
    const nd::array source = iota<float>(icm::shape{5, 3});
    const nd::array view = nd::stride(source, mapping::slice(4, -1, -2));
    // Equal addresses show that rows are not copied. View row 0 is source row 4, 4 * 3 = 12
    // elements from the base, and view row 2 is source row 0.
    const auto* base = source.typed_data<float>().data();
    EXPECT_EQ(view[0].typed_data<float>().data(), base + 12);
    EXPECT_EQ(view[2].typed_data<float>().data(), base);
    // The single index has used up the row dimension, so the next subscript picks an element of
    // row 2: 2 * 3 + 1 = 7.
    const nd::array one = nd::stride(iota<float>(icm::shape{4, 3}), mapping::single_index(2));
    EXPECT_EQ(one[1].value<float>(0), 7.0f);
    EXPECT_EQ(one[1].ndim(), 0);
}

TEST(single_strided_array, bad_rows_fail_when_read)
{
    const char* const bounds = "Invalid Operation: Subscript index is out of array bounds.";
    const nd::array source = iota<std::int32_t>(icm::shape{4, 2});
    // Each mapping ends in its bad row, 9 and 4 being past the four rows and -1 before them.
    // Building the view must still succeed; only the reads of the last element or row below may
    // throw.
    const mapping bad[] = {list_of({0, 9}), list_of({-1}), mapping::single_index(4)};
    for (const auto& m : bad) {
        mapping copy = m;
        const nd::array view = nd::stride(source, std::move(copy));
        // Every one of these views has at least two elements, so the unsigned subtraction cannot
        // wrap.
        const std::uint64_t last = view.volume() - 1;
        expect_error<nd::invalid_operation>([&] { (void)view.value<std::int32_t>(last); }, bounds);
        expect_error<nd::invalid_operation>([&] { (void)view.raw_u8(last); }, bounds);
        // The single-index view has one dimension and its only row is the bad one, so subscript 0
        // is enough to reach it.
        expect_error<nd::invalid_operation>([&] { (void)view[view.ndim() == 1 ? 0 : view.size() - 1]; }, bounds);
    }
    const nd::array view = nd::stride(source, list_of({1, 2}));
    expect_error<nd::invalid_operation>([&] { (void)view[2]; }, bounds);
    // The mapped row 1 exists but has no elements. The view keeps its one row with volume 0, so
    // even element 0 is out of bounds.
    const nd::array hollow = nd::stride(iota<std::int32_t>(icm::shape{2, 0}), list_of({1}));
    EXPECT_EQ(hollow.shape(), (icm::shape{1, 0}));
    expect_error<nd::invalid_operation>([&] { (void)hollow.value<std::int32_t>(0); }, bounds);
    // Two rows of two elements are numbered 0 to 3, which makes 4 the first element past the end.
    expect_error<nd::invalid_operation>([&] { (void)view.value<std::int32_t>(4); }, bounds);
}

TEST(single_strided_array, rejects_sources_without_rows_or_dtype)
{
    // Both calls throw before there is a view to read. The default array is refused for its dtype,
    // not for its lack of dimensions.
    expect_error<icm::out_of_range>(
        [] { (void)nd::stride(nd::array(1.5f), mapping::trivial(1)); },
        "Can't subscript more than dimensions. Shape has 0 dimensions, but 1 were requested.");
    expect_error<nd::unknown_dtype>([] { (void)nd::stride(nd::array(), mapping::trivial(1)); }, "Dtype is unknown.");
}

TEST(single_strided_array, reads_of_other_widths_convert_values)
{
    const nd::array doubles = nd::testing::make<double>({3.7, 250.9, 1.2}, icm::shape{3});
    const nd::array view = nd::stride(doubles, list_of({1, 0}));
    // A read narrower than the dtype converts the value, unlike the same-width read of a float.
    // The mapping swaps the first two rows, so 250.9 comes first and truncates to 250, then 3.7 to
    // 3.
    EXPECT_EQ(view.raw_u8(0), 250);
    EXPECT_EQ(view.raw_u8(1), 3);
    EXPECT_EQ(view.raw_u32(1), 3u);
    const nd::array wide = nd::stride(iota<__int128>(icm::shape{3}), list_of({2, 1}));
    EXPECT_EQ(wide.raw_u64(0), 2u);
    EXPECT_EQ(wide[0].typed_data<__int128>()[0], 2);
    // A view over str or object rows can be built; the dtype is refused only once a numeric or
    // dict read is made.
    const nd::array texts = nd::stride(nd::testing::iota_of(nd::dtype::str, icm::shape{3}), list_of({2}));
    expect_error<nd::non_numeric_dtype>([&] { (void)texts.raw_u8(0); }, "Dtype str is not numeric.");
    const nd::array dicts = nd::stride(nd::testing::iota_of(nd::dtype::object, icm::shape{3}), list_of({2}));
    expect_error<nd::non_numeric_dtype>([&] { (void)dicts.holder()->dict_at(0); }, "Dtype object is not numeric.");
    // Calling the holder directly bypasses nd::stride. This kind offers no stride of its own, so
    // striding a view has to go through the free function.
    expect_error<nd::invalid_operation>(
        [&] { (void)view.holder()->stride(mapping::trivial(1)); },
        "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.");
}

TEST(single_strided_array, striding_a_view_composes_the_mappings)
{
    const nd::array source = iota<std::int64_t>(icm::shape{5});
    const nd::array inner = nd::stride(source, mapping::slice(4, -1, -2));
    // The outer mapping counts rows of the inner view, which are source rows 4, 2 and 0. Its rows
    // 1 and 0 are therefore 2 and then 4.
    const nd::array outer = nd::stride(inner, list_of({1, 0}));
    EXPECT_EQ(values_of<std::int64_t>(outer), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(values_of<std::int64_t>(nd::eval(outer)), (std::vector<std::int64_t>{2, 4}));
}

TEST(single_strided_array, dynamic_sources_give_a_dynamic_view)
{
    std::vector<nd::array> rows;
    // Row r holds r + 1 elements starting at 10 * r, so no two rows have the same length and a
    // wrong row shows in both length and values.
    for (int r = 0; r < 5; ++r) {
        rows.push_back(iota<std::int16_t>(icm::shape{r + 1}, 10 * r));
    }
    const nd::array source = nd::testing::dynamic_of(rows);
    const nd::array view = nd::stride(source, mapping::slice(0, 5, 2));
    EXPECT_TRUE((is_kind<nd::impl::single_dynamic_strided_array<long>>(view)));
    EXPECT_EQ(view.flags(), nd::array::flag_dynamic_shape);
    // Only the number of rows appears in the shape, since their lengths differ, while ndim still
    // counts the dimension inside the rows.
    EXPECT_EQ(view.shape(), (icm::shape{3}));
    EXPECT_EQ(view.ndim(), source.ndim());
    EXPECT_EQ(view.dtype(), nd::dtype::int16);
    EXPECT_EQ(nd::testing::rows_of<std::int16_t>(view),
              (std::vector<std::vector<std::int16_t>>{{0}, {20, 21, 22}, {40, 41, 42, 43, 44}}));
    // Element numbers run on across rows of unequal length. The first selected row has one
    // element, so number 1 is the first element of source row 2, which is 20.
    EXPECT_EQ(view.raw_u16(1), 20);
}

TEST(single_strided_array, a_holder_that_strides_itself_answers)
{
    // The kind behind striding_array answers with the mapping's size. Reading 3 shows that
    // nd::stride asked the holder instead of wrapping it in a view, whose elements would read as
    // 0.
    const nd::array result = nd::stride(nd::testing::striding_array(), list_of({0, 1, 2}));
    EXPECT_EQ(result.value<std::int32_t>(0), 3);
}

} // namespace
