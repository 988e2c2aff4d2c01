/*
 * Checks how evaluation turns non-contiguous arrays into contiguous ones, and when it may point
 * into an existing buffer instead of copying. The tests build a small buffer, rearrange or hide it
 * with the support builders, evaluate it, then compare data addresses to tell a view from a copy
 * and element values to prove the content. Further tests cover inputs that must be refused, the
 * non-throwing variant, and the routine that writes rows into memory owned by the caller.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::testing::dynamic_of;
using nd::testing::iota;
using nd::testing::make;
using nd::testing::opaque;
using nd::testing::values_of;

// Rows of one [4, 3] float buffer, taken in a given order.
struct row_order_case {
    // Row indexes into the buffer, each from 0 to 3; repeats are allowed. The list must not be
    // empty, because the test reads its front element.
    std::vector<std::uint64_t> rows;
    // True when each row starts where the previous one ends, so the result can point into the
    // buffer.
    bool expect_view;
};

class eval_row_order : public ::testing::TestWithParam<row_order_case> {};

TEST_P(eval_row_order, views_back_to_back_rows_and_copies_others)
{
    const auto& c = GetParam();
    const nd::array buffer = iota<float>({4, 3});
    std::vector<nd::array> rows;
    std::vector<float> expected;
    for (const auto r : c.rows) {
        rows.push_back(buffer[r]);
        for (int k = 0; k < 3; ++k) {
            // Row r of the buffer starts at value r * 3, so row 2 contributes 6, 7, 8.
            expected.push_back(static_cast<float>(r * 3 + k));
        }
    }
    const nd::array e = nd::eval(dynamic_of(rows));
    ASSERT_TRUE(e.is_contiguous());
    EXPECT_EQ(e.shape(), (icm::shape{static_cast<std::int64_t>(c.rows.size()), 3}));
    EXPECT_EQ(e.data().size(), expected.size() * sizeof(float));
    // A row is three floats of 4 bytes, 12 in all. A view must start at the first requested row:
    // {1, 2} starts at byte 12. A copy lives at another address, even when its first row is row 0,
    // as for {0, 2}.
    EXPECT_EQ(e.data().data() == buffer.data().data() + c.rows.front() * 12, c.expect_view);
    EXPECT_EQ(values_of<float>(e), expected);
}

// A view may start past the buffer's beginning or cover a single row. A swap, a gap and a repeat
// each force a copy: in {3, 3} the second row starts at byte 36 again, not at 48.
INSTANTIATE_TEST_SUITE_P(row_orders, eval_row_order,
                         ::testing::Values(row_order_case{{0, 1, 2, 3}, true}, row_order_case{{1, 2}, true},
                                           row_order_case{{2}, true}, row_order_case{{1, 0, 2, 3}, false},
                                           row_order_case{{0, 2}, false}, row_order_case{{3, 3}, false}));

TEST(eval, stacked_dynamic_pieces_of_one_buffer_become_a_view)
{
    // Four rows of 8 bytes reach the evaluation through two separate dynamic arrays, yet they lie
    // back to back in the original buffer. The address check shows that the nesting does not cause
    // a copy.
    const nd::array buffer = iota<std::int32_t>({4, 2});
    // The road of a column read: pieces that are themselves ragged-capable.
    const nd::array stacked = nd::stack(dynamic_of({buffer[0], buffer[1]}), dynamic_of({buffer[2], buffer[3]}));
    ASSERT_TRUE(stacked.is_dynamic());
    const nd::array e = nd::eval(stacked);
    EXPECT_EQ(e.data().data(), buffer.data().data());
    EXPECT_EQ(e.shape(), (icm::shape{4, 2}));
    EXPECT_EQ(values_of<std::int32_t>(e), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(eval, chained_view_rows_ranges_and_iterators_address_the_buffer)
{
    const nd::array buffer = iota<float>({4, 3});
    // The wrapper drops the contiguous flag, so this result comes from the generic path and not
    // from handing the input back. The address must match before the offsets below mean anything,
    // hence the ASSERT.
    const nd::array e = nd::eval(opaque(buffer));
    ASSERT_EQ(e.data().data(), buffer.data().data());
    const auto* base = buffer.data().data();

    const nd::array row = e[2];
    // Two rows of 12 bytes come before row 2, giving offset 24.
    EXPECT_EQ(row.data().data(), base + 24);
    EXPECT_EQ(row.data().size(), 12u);
    EXPECT_EQ(row.shape(), (icm::shape{3}));

    // The range is half-open: 1 to 3 selects rows 1 and 2, which is 24 bytes starting at byte 12.
    const nd::array rows = e.holder()->range(1, 3);
    EXPECT_EQ(rows.shape(), (icm::shape{2, 3}));
    EXPECT_EQ(rows.data().size(), 24u);
    EXPECT_EQ(rows.data().data(), base + 12);

    const nd::iterator first = e.begin();
    const nd::iterator last = e.end();
    // Positions differ in bytes, 4 rows of 12, while subtracting the iterators counts rows.
    EXPECT_EQ(last.position() - first.position(), 48);
    EXPECT_EQ(last - first, 4);
    EXPECT_EQ(values_of<float>(*first), (std::vector<float>{0, 1, 2}));
}

TEST(eval, the_view_keeps_the_buffer_alive)
{
    nd::array e;
    {
        // The local handle to the buffer is gone when this scope ends, so the reads below work
        // only if the evaluated view shares ownership of the memory. The row taken from e depends
        // on the same ownership.
        const nd::array buffer = iota<std::int64_t>({3, 2});
        e = nd::eval(opaque(buffer));
    }
    EXPECT_EQ(values_of<std::int64_t>(e), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values_of<std::int64_t>(e[1]), (std::vector<std::int64_t>{2, 3}));
}

TEST(eval, contiguous_and_inline_arrays_come_back_unchanged)
{
    // A scalar stores its value inside the array object, so the test compares storage mode and
    // value; the arrays below can be compared by address.
    const nd::array scalar(3.5f);
    const nd::array e = nd::eval(scalar);
    EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(e.value<float>(0), 3.5f);

    const nd::array buffer = iota<double>({2, 2});
    EXPECT_EQ(nd::eval(buffer).data().data(), buffer.data().data());

    const nd::array text = nd::testing::iota_of(nd::dtype::str, {3});
    EXPECT_EQ(nd::eval(text).data().data(), text.data().data());
}

TEST(eval, zero_dimensional_array_behind_a_holder_becomes_an_inline_scalar)
{
    // The wrapper puts the scalar behind a holder, so evaluation has to read the element out and
    // store it inline again.
    const nd::array lazy = opaque(nd::array(std::int64_t{-42}));
    const nd::array e = nd::eval(lazy);
    EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_value);
    // Exact equality: no other flag may survive from the holder.
    EXPECT_EQ(e.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(e.ndim(), 0);
    EXPECT_EQ(e.data().size(), 8u);
    EXPECT_EQ(e.value<std::int64_t>(0), -42);
}

TEST(eval, empty_first_extent_keeps_the_shape)
{
    // With no rows to inspect, the trailing extent 3 can only come from the array's own shape.
    const nd::array e = nd::eval(opaque(iota<float>({0, 3})));
    EXPECT_TRUE(e.is_contiguous());
    EXPECT_EQ(e.shape(), (icm::shape{0, 3}));
    EXPECT_EQ(e.data().size(), 0u);
}

TEST(eval, rows_of_nested_dynamic_arrays_are_gathered)
{
    // Two levels of dynamic arrays, each with two entries, over vectors of length 2 give the shape
    // [2, 2, 2]. Each leaf has its own buffer, so the values must be gathered in row-major order.
    const nd::array a = dynamic_of({dynamic_of({make<float>({1, 2}, {2}), make<float>({3, 4}, {2})}),
                                    dynamic_of({make<float>({5, 6}, {2}), make<float>({7, 8}, {2})})});
    const nd::array e = nd::eval(a);
    EXPECT_EQ(e.shape(), (icm::shape{2, 2, 2}));
    EXPECT_EQ(values_of<float>(e), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(eval, failures)
{
    EXPECT_THROW(nd::eval(nd::array()), nd::invalid_operation);
    // EXPECT_THROW checks only the class, so the call is repeated to read the message. If nothing
    // were thrown here, the check above would already have failed.
    try {
        nd::eval(nd::array());
    } catch (const nd::invalid_operation& e) {
        EXPECT_STREQ(e.what(), "Invalid Operation: Can't eval null array");
    }
    // Ragged rows in a parent whose rows are not dynamic.
    EXPECT_THROW(nd::eval(dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})})),
                 nd::invalid_dynamic_eval_shapes_missmatch);
    // A null row.
    EXPECT_THROW(nd::eval(dynamic_of({make<float>({1}, {1}), nd::impl::make_none_array(1, nd::dtype::float32)})),
                 nd::invalid_dynamic_eval);
    // str that is not contiguous.
    EXPECT_THROW(nd::eval(dynamic_of({nd::testing::iota_of(nd::dtype::str, {2})})), nd::invalid_dynamic_eval);
    // Rows of another dtype are not reinterpreted.
    EXPECT_THROW(nd::eval(dynamic_of({make<std::int64_t>({1, 2}, {2}), make<double>({1.5, 2.5}, {2})})),
                 nd::invalid_dynamic_eval);
}

TEST(eval, a_row_that_stays_dynamic_after_evaluation_ends_with_an_error)
{
    // A lazy row whose own evaluation hands back a dynamic array: evaluating
    // the gathered rows again would never end.
    const nd::array ragged = dynamic_of({make<float>({1}, {1}), make<float>({2, 3}, {2})});
    const nd::array lazy_row = nd::testing::lazy_returning(ragged);
    // Only the common base class is required: what matters is that evaluation terminates with an
    // error.
    EXPECT_THROW(nd::eval(dynamic_of({lazy_row, lazy_row})), nd::exception);
}

TEST(try_eval, reports_ragged_input_without_throwing)
{
    const nd::array ragged = dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})});
    // On failure the input comes back as the result, which the holder comparison below confirms.
    const auto [result, evaluated] = nd::try_eval(ragged);
    EXPECT_FALSE(evaluated);
    EXPECT_EQ(result.holder(), ragged.holder());
    const auto [ok, ok_evaluated] = nd::try_eval(iota<float>({2}));
    EXPECT_TRUE(ok_evaluated);
    EXPECT_TRUE(ok.is_contiguous());
}

TEST(copy_array_data, writes_rows_in_order_and_nothing_for_empty_input)
{
    std::array<std::uint8_t, 64> destination{};
    // A non-zero fill makes any stray write visible, including a write of zeros. Both a null array
    // and an array with no rows must leave all 64 bytes alone.
    destination.fill(0xAB);
    nd::impl::copy_array_data(nd::array(), destination.data(), destination.size());
    nd::impl::copy_array_data(opaque(iota<float>({0, 3})), destination.data(), destination.size());
    for (const auto b : destination) {
        ASSERT_EQ(b, 0xAB);
    }

    const nd::array buffer = iota<std::int16_t>({3, 2});
    std::array<std::int16_t, 6> out{};
    // The buffer rows are {0, 1}, {2, 3}, {4, 5}; taking them in the order 2, 0, 1 gives 4, 5, 0,
    // 1, 2, 3.
    const nd::array swapped = dynamic_of({buffer[2], buffer[0], buffer[1]});
    nd::impl::copy_array_data(swapped, reinterpret_cast<std::uint8_t*>(out.data()), sizeof(out));
    EXPECT_EQ(out, (std::array<std::int16_t, 6>{4, 5, 0, 1, 2, 3}));
}

TEST(copy_array_data, dictionary_rows_are_copied_as_handles)
{
    // Dictionary scalars keep their handle inside the array value itself:
    // such rows are never taken for one contiguous run.
    icm::vector<nd::dict> dicts(3);
    // Each dictionary maps "k" to its own index, so a row written to the wrong place shows up in
    // the value as well as in the handle.
    for (int k = 0; k < 3; ++k) {
        nd::dict::transparent_map values;
        values.emplace("k", nd::array(k));
        dicts[static_cast<std::size_t>(k)] = nd::dict(std::move(values));
    }
    // The array is built from a copy of the vector, leaving dicts intact for the scalars and the
    // comparisons below.
    const nd::array source = nd::impl::make_vector_array(icm::vector<nd::dict>(dicts));
    const nd::array views = dynamic_of({source[0], source[1], source[2]});
    const nd::array scalars =
        dynamic_of({nd::impl::scalar_array::make_holder(dicts[0]), nd::impl::scalar_array::make_holder(dicts[1]),
                    nd::impl::scalar_array::make_holder(dicts[2])});
    // Rows subscripted from one array and separately built scalars must give the same result.
    for (const nd::array& rows : {views, scalars}) {
        // The destination already contains constructed dictionaries, not raw memory, and its size
        // is passed in bytes.
        icm::vector<nd::dict> out(3);
        nd::impl::copy_array_data(rows, reinterpret_cast<std::uint8_t*>(out.data()), 3 * sizeof(nd::dict));
        for (std::size_t k = 0; k < 3; ++k) {
            // Equal holders prove that the same dictionary is shared; a deep copy would pass only
            // the value check below.
            EXPECT_EQ(out[k].holder(), dicts[k].holder());
            EXPECT_EQ(out[k].at("k").value<int>(0), static_cast<int>(k));
        }
    }
}

} // namespace
