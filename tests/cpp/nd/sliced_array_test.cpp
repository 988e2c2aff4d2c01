/*
 * Checks lazy views built from per-axis start, stop and step slices, and the axis reversal that is
 * built on the same view kind. A table of specs is run against numbered sources, so the expected
 * element list is also the list of source positions. Each view is read element by element, then
 * evaluated and read again, and the two must agree. Buffer addresses tell apart views that forward
 * the source's memory from views that gather into new memory. The remaining tests cover row
 * access, error texts, and elements that are strings or dicts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kinds/flip.hpp"
#include "nd/kinds/sliced_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "strided_test_support.hpp"

namespace {

using nd::slice_spec;
using nd::impl::slice_axis;
using nd::testing::expect_error;
using nd::testing::iota;
using nd::testing::is_kind;
using nd::testing::values_of;
using sliced_float = nd::impl::sliced_array<float, long>;

// Reaches the concrete view object behind the type-erased array. The cast is on a reference, so an
// array of another kind raises std::bad_cast instead of giving null. The result refers into the
// holder, so the array must outlive it.
const sliced_float& sliced_of(const nd::array& a)
{
    return dynamic_cast<const nd::array::concrete_holder_<sliced_float>&>(*a.holder()).impl();
}

TEST(sliced_array, specs_select_regular_positions)
{
    // One selection and its outcome. transformed is false when the specs pick every source element
    // in its original order, even if they are written out in full.
    struct slice_case {
        const char* name;
        icm::shape source_shape;
        nd::impl::slice_specs specs;
        icm::shape view_shape;
        std::vector<float> elements; // source element numbers in view order
        bool transformed;
    };
    const auto whole = slice_spec{};
    // Stops are exclusive and bounds are clamped to the axis. {8, 2, -3} on ten elements gives 8
    // and 5, because 2 is the stop itself. {15, 6, -2} starts at the last element, 9, then gives
    // 7, and 5 lies beyond the stop. Negative bounds count from the end, so {-3, -1} is [7, 9). In
    // the matrix case rows 1 and 3 meet columns 3 and 4 of five, which gives 1*5+3 = 8, 9, 18 and
    // 19.
    const slice_case cases[] = {
        {"no specs", {2, 3}, {}, {2, 3}, {0, 1, 2, 3, 4, 5}, false},
        {"bounded stop", {10}, {slice_spec{0, 100, 1}}, {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"step three", {10}, {slice_spec{2, 9, 3}}, {3}, {2, 5, 8}, true},
        {"reversed", {10}, {slice_spec{std::nullopt, std::nullopt, -1}}, {10}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, true},
        {"backward with bounds", {10}, {slice_spec{8, 2, -3}}, {2}, {8, 5}, true},
        {"negative start and stop count from the end", {10}, {slice_spec{-3, -1, 1}}, {2}, {7, 8}, true},
        {"stop before start", {10}, {slice_spec{4, 2, 1}}, {0}, {}, true},
        {"start past the end", {10}, {slice_spec{12, std::nullopt, 1}}, {0}, {}, true},
        {"backward start past the end", {10}, {slice_spec{15, 6, -2}}, {2}, {9, 7}, true},
        {"matrix",
         {4, 5},
         {slice_spec{1, std::nullopt, 2}, slice_spec{3, std::nullopt, 1}},
         {2, 2},
         {8, 9, 18, 19},
         true},
        {"single index keeps its dimension", {4, 3}, {slice_spec::single_index(2)}, {1, 3}, {6, 7, 8}, true},
        {"trailing axis reversed",
         {2, 3},
         {whole, slice_spec{std::nullopt, std::nullopt, -1}},
         {2, 3},
         {2, 1, 0, 5, 4, 3},
         true},
        {"scalar", {}, {}, {}, {0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with an empty shape takes its source from row 0 of a one-element array, which
        // yields a scalar holding 0.
        const nd::array source =
            c.source_shape.empty() ? nd::testing::make<float>({0.0f}, icm::shape{1})[0] : iota<float>(c.source_shape);
        const nd::array view = nd::impl::make_sliced_array<float>(source, c.specs);
        ASSERT_TRUE(is_kind<sliced_float>(view));
        EXPECT_EQ(sliced_of(view).transformed(), c.transformed);
        EXPECT_EQ(view.shape(), c.view_shape);
        EXPECT_EQ(view.ndim(), c.view_shape.size());
        // Exact equality, so a view must not report itself contiguous, even when it covers the
        // whole source.
        EXPECT_EQ(view.flags(), nd::array::flag_lazy);
        EXPECT_EQ(view.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(values_of<float>(view), c.elements);
        // raw_u32 hands back the bit pattern of a float, while raw_u8 converts its value. For
        // element 2.0f the first gives 0x40000000 and the second gives 2, hence the two different
        // expectations.
        for (std::size_t i = 0; i < c.elements.size(); ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &c.elements[i], 4);
            ASSERT_EQ(view.raw_u32(i), bits) << i;
            ASSERT_EQ(view.raw_u8(i), static_cast<std::uint8_t>(c.elements[i])) << i;
        }
        const nd::array evaluated = nd::eval(view);
        EXPECT_TRUE(evaluated.is_contiguous());
        EXPECT_EQ(evaluated.shape(), c.view_shape);
        EXPECT_EQ(values_of<float>(evaluated), c.elements);
        // An untransformed view has nothing to gather, so evaluation must return the source's own
        // buffer. Sources in inline_value mode, such as the scalar case, are left out of the
        // address comparison.
        if (!c.transformed && source.mode() != nd::array::storage_mode::inline_value) {
            EXPECT_EQ(evaluated.data().data(), source.data().data());
        }
        // Selected elements that are not the whole source have to land in a new buffer. Empty
        // selections are skipped because they have no element whose address could be compared.
        if (c.transformed && !c.elements.empty()) {
            EXPECT_NE(evaluated.data().data(), source.data().data());
        }
    }
}

TEST(sliced_array, rows_are_views_of_the_source_rows)
{
    // Element (r, c, k) of this source has the number r*10 + c*2 + k, which the expected values
    // and pointer offsets below rely on.
    const nd::array source = iota<float>(icm::shape{4, 5, 2});
    const nd::array view =
        nd::impl::make_sliced_array<float>(source, {slice_spec{3, std::nullopt, -2}, slice_spec{1, 5, 3}});
    // The first spec picks rows 3 and 1, the second picks positions 1 and 4, and the last axis has
    // no spec and stays whole.
    EXPECT_EQ(view.shape(), (icm::shape{2, 2, 2}));
    const nd::array row = view[1]; // source row 1, positions 1 and 4
    EXPECT_TRUE(is_kind<sliced_float>(row));
    EXPECT_EQ(row.flags(), nd::array::flag_lazy);
    EXPECT_EQ(row.shape(), (icm::shape{2, 2}));
    EXPECT_EQ(values_of<float>(row), (std::vector<float>{12, 13, 18, 19}));
    // row[1] is position 4 of source row 1, so it starts at 1*10 + 4*2 = 18. Its last axis is
    // whole, so evaluation forwards the source memory even though the enclosing view is
    // transformed.
    EXPECT_EQ(nd::eval(row[1]).typed_data<float>().data(), source.typed_data<float>().data() + 18);
    // A row selecting the whole source row is not transformed and forwards.
    const nd::array rows = nd::impl::make_sliced_array<float>(source, {slice_spec{1, 3, 1}});
    // The slice starts at source row 1, so row 0 of the view begins ten elements into the source.
    const nd::array first = rows[0];
    EXPECT_FALSE(sliced_of(first).transformed());
    EXPECT_EQ(nd::eval(first).typed_data<float>().data(), source.typed_data<float>().data() + 10);
    // One-dimensional views give the element itself.
    const nd::array doubles = nd::testing::make<double>({1.5, 2.5, 3.5, 4.5, 5.9}, icm::shape{5});
    const nd::array odd = nd::impl::make_sliced_array<double>(doubles, {slice_spec{1, std::nullopt, 2}});
    EXPECT_EQ(odd[1].ndim(), 0);
    // Positions 1 and 3 are selected, so index 1 of the view is 4.5. The byte read of the same
    // element drops the fraction and gives 4.
    EXPECT_EQ(odd[1].value<double>(0), 4.5);
    EXPECT_EQ(odd.raw_u8(1), 4);
}

TEST(sliced_array, failures)
{
    const nd::array matrix = iota<std::int32_t>(icm::shape{2, 3});
    const auto make = [](const nd::array& a, nd::impl::slice_specs specs) {
        return nd::impl::make_sliced_array<std::int32_t>(a, std::move(specs));
    };
    // Having fewer specs than axes is accepted, but having more is refused. The message gives the
    // number of axes first and the number of specs second.
    expect_error<nd::shape_dimensions_do_not_match>(
        [&] {
            (void)make(matrix, {{}, {}, {}});
        },
        "Shape dimensions do not match 2 != 3 ");
    expect_error<nd::shape_dimensions_do_not_match>([&] { (void)make(nd::array(std::int32_t{1}), {{}}); },
                                                    "Shape dimensions do not match 0 != 1 ");
    expect_error<nd::invalid_operation>(
        [&] {
            (void)make(matrix, {slice_spec{0, 1, 0}});
        },
        "Invalid Operation: slice step cannot be zero");
    // The view has shape {1, 3}, so its bounds are tighter than those of the source. Row 1 and
    // flat element 3 exist in the matrix, yet both must be refused here.
    const nd::array view = make(matrix, {slice_spec{1, 2, 1}});
    expect_error<nd::index_out_of_bounds>([&] { (void)view[1]; }, "Index 1 is out of bounds [0-1)");
    expect_error<nd::index_out_of_bounds>([&] { (void)view.raw_u32(3); }, "Index 3 is out of bounds [0-3)");
    expect_error<nd::invalid_operation>(
        [&] { (void)view.holder()->stride(icm::index_mapping_t<long>::trivial(1)); },
        "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.");
    // Building a view over dicts succeeds; it is the numeric reads that are refused.
    const nd::array dicts = nd::impl::make_sliced_array<nd::dict>(
        nd::testing::iota_of(nd::dtype::object, icm::shape{3}), {slice_spec{1, 3, 1}});
    expect_error<nd::non_numeric_dtype>([&] { (void)dicts.holder()->dict_at(0); }, "Dtype object is not numeric.");
    expect_error<nd::non_numeric_dtype>([&] { (void)dicts.raw_u8(0); }, "Dtype object is not numeric.");
    // The translator is stricter than the function that builds views: both shapes need the same
    // rank, and there must be exactly one spec per axis, with no filling in of missing ones.
    expect_error<nd::shape_dimensions_do_not_match>(
        [] {
            (void)nd::impl::slice_translator(icm::shape{2, 2}, icm::shape{2, 2, 2}, {{}, {}});
        },
        "Shape dimensions do not match 2 != 3 ");
    expect_error<nd::shape_dimensions_do_not_match>(
        [] {
            (void)nd::impl::slice_translator(icm::shape{2, 2}, icm::shape{2, 2}, {{}});
        },
        "Shape dimensions do not match 1 != 2 ");
}

TEST(sliced_array, record_elements_are_gathered_on_eval)
{
    const nd::array dicts = nd::testing::iota_of(nd::dtype::object, icm::shape{4});
    // Starting at 3 with step -2 selects elements 3 and 1, so the first evaluated handle must
    // match source element 3.
    const nd::array view = nd::impl::make_sliced_array<nd::dict>(dicts, {slice_spec{3, std::nullopt, -2}});
    const nd::array evaluated = nd::eval(view);
    ASSERT_TRUE(evaluated.is_contiguous());
    EXPECT_EQ(evaluated.shape(), (icm::shape{2}));
    const auto handles = evaluated.typed_data<nd::dict>();
    const auto source_handles = dicts.typed_data<nd::dict>();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0].keys(), source_handles[3].keys());
    const nd::array texts = nd::testing::iota_of(nd::dtype::str, icm::shape{4});
    const nd::array reversed =
        nd::eval(nd::impl::make_sliced_array<std::string_view>(texts, {slice_spec{std::nullopt, std::nullopt, -1}}));
    const auto views = reversed.typed_data<std::string_view>();
    const auto source_views = texts.typed_data<std::string_view>();
    ASSERT_EQ(views.size(), 4u);
    // With four strings, view position i reads source position 3 - i.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(views[i], source_views[3 - i]);
    }
}

TEST(flip, reverses_the_flagged_axes)
{
    // The flags are kept as char and turned into a vector of bool for the call, so one table can
    // hold flag lists of different lengths.
    struct flip_case {
        std::vector<char> flags;
        std::vector<std::int32_t> expected;
    };
    // The list need not match the rank. Axes beyond its end keep their order, as with {1}, which
    // only swaps the two rows, and flags beyond the last axis have no effect, as with {1, 1, 1,
    // 1}.
    const flip_case cases[] = {
        {{0, 1}, {2, 1, 0, 5, 4, 3}}, {{1}, {3, 4, 5, 0, 1, 2}}, {{1, 1, 1, 1}, {5, 4, 3, 2, 1, 0}},
        {{0, 0}, {0, 1, 2, 3, 4, 5}}, {{}, {0, 1, 2, 3, 4, 5}},
    };
    const nd::array source = iota<std::int32_t>(icm::shape{2, 3});
    for (const auto& c : cases) {
        icm::vector<bool> flags;
        for (char f : c.flags) {
            flags.push_back(f != 0);
        }
        const nd::array view = nd::flip(source, flags);
        // The inner parentheses keep the comma between the template arguments from splitting the
        // macro argument. Even a flip that reverses nothing gives this kind.
        EXPECT_TRUE((is_kind<nd::impl::sliced_array<std::int32_t, long>>(view)));
        EXPECT_EQ(view.shape(), source.shape());
        EXPECT_EQ(values_of<std::int32_t>(view), c.expected);
        EXPECT_EQ(values_of<std::int32_t>(nd::eval(view)), c.expected);
    }
    const bool one[] = {true};
    const nd::array view = nd::flip(source, std::span<const bool>(one));
    const auto& axes =
        dynamic_cast<const nd::array::concrete_holder_<nd::impl::sliced_array<std::int32_t, long>>&>(*view.holder())
            .impl()
            .axes();
    // A reversed axis of length 2 has step -1 and starts at 1, so position i reads 1 - i. The axis
    // without a flag keeps step 1 and start 0.
    EXPECT_EQ(axes[0], (slice_axis{-1, 1}));
    EXPECT_EQ(axes[1], (slice_axis{1, 0}));
    // Row 0 of the view is source row 1, which is three elements in. The row itself is not
    // reversed, so it still points into the source.
    EXPECT_EQ(nd::eval(view[0]).typed_data<std::int32_t>().data(), source.typed_data<std::int32_t>().data() + 3);
}

TEST(flip, rejects_arrays_without_numbers)
{
    const bool flags[] = {true};
    const std::pair<nd::dtype, const char*> cases[] = {{nd::dtype::str, "Dtype str is not numeric."},
                                                       {nd::dtype::object, "Dtype object is not numeric."}};
    // The refusal comes from the flip call itself, before any element is read.
    for (const auto& [d, text] : cases) {
        expect_error<nd::non_numeric_dtype>(
            [&] { (void)nd::flip(nd::testing::iota_of(d, icm::shape{2}), std::span<const bool>(flags)); }, text);
    }
    // A default-constructed array has the unknown dtype and gets an error type of its own.
    expect_error<nd::unknown_dtype>([&] { (void)nd::flip(nd::array(), std::span<const bool>(flags)); },
                                    "Dtype is unknown.");
}

} // namespace
