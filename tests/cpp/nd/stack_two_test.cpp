/*
 * Checks stacking exactly two arrays, together with the helpers that settle a common dtype and
 * detect null arrays. The operands are widened if their dtypes differ, then joined either as a
 * fixed stack, when the row shapes agree, or as a dynamic one. Rows are compared by address with
 * the operands to show that they are not copied, and evaluation and raw copying must write the
 * first operand before the second. The last tests check the widening rules, the dtype table and
 * the null test directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::iota;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::values_of;

// What a fixed stack must report exactly. A dynamic one has flag_dynamic_shape alone.
constexpr std::uint8_t fixed_flags = nd::array::flag_lazy | nd::array::flag_lazy_copy;

struct operand {
    dtype d;
    icm::shape shape;
};

// A non-null error is the full message expected, and the result fields are then ignored. ndim has
// its own field because the shape of a dynamic stack does not show its rank.
struct two_case {
    const char* name;
    operand a;
    operand b;
    // Expected result: dtype, shape and fixed kind, or an error text.
    dtype d;
    icm::shape shape;
    bool fixed;
    std::uint8_t ndim;
    const char* error;
};

class stack_two : public ::testing::TestWithParam<two_case> {};

TEST_P(stack_two, widens_checks_and_chooses_the_kind)
{
    const auto& c = GetParam();
    nd::array a = iota_of(c.a.d, c.a.shape);
    // Numbering from 100 keeps the second operand's values apart from the first's.
    nd::array b = iota_of(c.b.d, c.b.shape, 100);
    if (c.error != nullptr) {
        // The failure must come from the stack call itself, as nothing is evaluated. Catching the
        // base type lets the text decide whether it was the right one.
        try {
            nd::stack(std::move(a), std::move(b));
            FAIL() << "stacking succeeded";
        } catch (const nd::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const nd::array s = nd::stack(std::move(a), std::move(b));
    EXPECT_EQ(s.dtype(), c.d);
    EXPECT_EQ(s.shape(), c.shape);
    EXPECT_EQ(s.ndim(), c.ndim);
    EXPECT_EQ(s.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(s.flags(), c.fixed ? fixed_flags : nd::array::flag_dynamic_shape);
}

const char* different = "Invalid Operation: Can't stack arrays with different dtypes.";
const char* scalar = "Invalid Operation: Can't get size of scalar array.";

// Mixed signs widen to a signed type that holds both ranges: uint8 with int8 gives int16, and
// uint32 with int8 gives int64. uint64 with int8 is refused, as is any mix of integers and floats
// here. A dynamic result reports only its row count, so {2, 3} with {2, 4} has shape {4} but ndim
// 2. With an object operand the first dtype is kept and nothing is widened. A scalar on either
// side is refused because it has no rows.
INSTANTIATE_TEST_SUITE_P(
    cases, stack_two,
    ::testing::Values(
        two_case{"same_dtype", {dtype::int32, {2, 3}}, {dtype::int32, {4, 3}}, dtype::int32, {6, 3}, true, 2, nullptr},
        two_case{"int32_int64", {dtype::int32, {2, 3}}, {dtype::int64, {4, 3}}, dtype::int64, {6, 3}, true, 2, nullptr},
        two_case{"uint8_int8", {dtype::uint8, {2}}, {dtype::int8, {3}}, dtype::int16, {5}, true, 1, nullptr},
        two_case{"uint32_int8", {dtype::uint32, {2}}, {dtype::int8, {3}}, dtype::int64, {5}, true, 1, nullptr},
        two_case{"bool_uint16", {dtype::boolean, {2}}, {dtype::uint16, {1}}, dtype::uint16, {3}, true, 1, nullptr},
        two_case{"int8_int128", {dtype::int8, {2}}, {dtype::int128, {1}}, dtype::int128, {3}, true, 1, nullptr},
        two_case{
            "bfloat16_float16", {dtype::bfloat16, {2}}, {dtype::float16, {2}}, dtype::float16, {4}, true, 1, nullptr},
        two_case{
            "float32_float16", {dtype::float32, {2}}, {dtype::float16, {2}}, dtype::float32, {4}, true, 1, nullptr},
        two_case{
            "float64_bfloat16", {dtype::float64, {1}}, {dtype::bfloat16, {2}}, dtype::float64, {3}, true, 1, nullptr},
        two_case{"uint64_int8", {dtype::uint64, {2}}, {dtype::int8, {3}}, dtype::unknown, {}, false, 0, different},
        two_case{"float32_int32", {dtype::float32, {2}}, {dtype::int32, {2}}, dtype::unknown, {}, false, 0, different},
        two_case{"str_int32", {dtype::str, {2}}, {dtype::int32, {2}}, dtype::unknown, {}, false, 0, different},
        two_case{"int32_object", {dtype::int32, {2, 3}}, {dtype::object, {2}}, dtype::int32, {4}, false, 2, nullptr},
        two_case{
            "ragged_rows", {dtype::float32, {2, 3}}, {dtype::float32, {2, 4}}, dtype::float32, {4}, false, 2, nullptr},
        two_case{"rank_differs",
                 {dtype::float32, {2, 3}},
                 {dtype::float32, {2, 3, 1}},
                 dtype::float32,
                 {4},
                 false,
                 2,
                 nullptr},
        two_case{"empty_pieces",
                 {dtype::float32, {0, 3}},
                 {dtype::float32, {0, 3}},
                 dtype::float32,
                 {0, 3},
                 true,
                 2,
                 nullptr},
        two_case{"str_pieces", {dtype::str, {2}}, {dtype::str, {3}}, dtype::str, {5}, true, 1, nullptr},
        two_case{"object_pieces", {dtype::object, {2}}, {dtype::object, {1}}, dtype::object, {3}, true, 1, nullptr},
        two_case{"scalar_operand", {dtype::int32, {}}, {dtype::int32, {3}}, dtype::unknown, {}, false, 0, scalar},
        two_case{"two_scalars", {dtype::int32, {}}, {dtype::int32, {}}, dtype::unknown, {}, false, 0, scalar}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(stack_two_rows, rows_and_elements_come_from_the_piece_that_holds_them)
{
    const nd::array a = iota<std::int32_t>({2, 3});
    const nd::array b = iota<std::int32_t>({4, 3}, 100);
    // The operands are passed without a move, so they stay usable for the address checks.
    const nd::array s = nd::stack(a, b);
    EXPECT_EQ(s[1].data().data(), a[1].data().data());
    // The first operand has two rows, so stack row 2 is row 0 of the second.
    EXPECT_EQ(s[2].data().data(), b[0].data().data());
    // Flat element 7 lies past the six elements of the first operand, at position 1 of the second,
    // which holds 100 + 1.
    EXPECT_EQ(s.raw_u32(7), 101u);
    EXPECT_EQ(s.raw_u8(7), 101u);

    // Elements 0 to 5 of the first operand, then 100 to 111 of the second.
    std::vector<std::int32_t> expected;
    for (int k = 0; k < 6; ++k) {
        expected.push_back(k);
    }
    for (int k = 0; k < 12; ++k) {
        expected.push_back(100 + k);
    }
    EXPECT_EQ(values_of<std::int32_t>(s), expected);
    EXPECT_EQ(values_of<std::int32_t>(nd::eval(s)), expected);
}

TEST(stack_two_rows, widened_pieces_read_in_the_common_dtype)
{
    // The -1 must keep its sign when widened, and 2^40 does not fit in 32 bits, so a result
    // narrowed to int32 would show.
    const nd::array s = nd::stack(make<std::int32_t>({-1, 2}, {2}), make<std::int64_t>({1LL << 40}, {1}));
    EXPECT_EQ(s.dtype(), dtype::int64);
    EXPECT_EQ(values_of<std::int64_t>(nd::eval(s)), (std::vector<std::int64_t>{-1, 2, 1LL << 40}));

    const nd::array h =
        nd::stack(make<base::bfloat16>({base::bfloat16(1.5f)}, {1}), make<base::half>({base::half(-2.25f)}, {1}));
    EXPECT_EQ(h.dtype(), dtype::float16);
    // Both numbers are exact in the 16-bit formats used, so the comparison needs no tolerance.
    EXPECT_EQ(values_of<float>(h), (std::vector<float>{1.5f, -2.25f}));
}

TEST(stack_two_rows, eval_and_copy_data_write_both_pieces)
{
    const nd::array s = nd::stack(make<std::int16_t>({1, 2}, {2}), make<std::int16_t>({3, 4, 5}, {3}));
    const nd::array e = nd::eval(s);
    EXPECT_EQ(e.shape(), (icm::shape{5}));
    // Evaluation replaces the lazy pair with a single contiguous array.
    EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(e.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(values_of<std::int16_t>(e), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));

    std::array<std::int16_t, 5> out{};
    // The size is given in bytes, here 5 * 2 = 10, and the destination has no room to spare.
    nd::impl::copy_array_data(s, reinterpret_cast<std::uint8_t*>(out.data()), sizeof(out));
    EXPECT_EQ(out, (std::array<std::int16_t, 5>{1, 2, 3, 4, 5}));

    // Nested stacks are copied level by level.
    const nd::array nested = nd::stack(s, make<std::int16_t>({6}, {1}));
    // The inner stack is still lazy at this point, so evaluating the outer one has to go through
    // both levels.
    EXPECT_EQ(values_of<std::int16_t>(nd::eval(nested)), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
}

TEST(stack_two_rows, empty_first_piece_and_empty_stack)
{
    const nd::array second = iota<float>({3, 2});
    const nd::array s = nd::stack(iota<float>({0, 2}), second);
    // An empty first operand holds no row, so index 0 already belongs to the second.
    EXPECT_EQ(s[0].data().data(), second[0].data().data());
    EXPECT_EQ(values_of<float>(s[0]), (std::vector<float>{0, 1}));
    std::array<float, 6> out{};
    // The empty operand must add nothing, and the second has to start at the very beginning of the
    // destination.
    nd::impl::copy_array_data(s, reinterpret_cast<std::uint8_t*>(out.data()), sizeof(out));
    EXPECT_EQ(out, (std::array<float, 6>{0, 1, 2, 3, 4, 5}));

    const nd::array empty = nd::stack(iota<float>({0, 3}), iota<float>({0, 3}));
    const nd::array e = nd::eval(empty);
    // With no rows at all, the row length 3 still survives evaluation while the data is zero bytes
    // long.
    EXPECT_EQ(e.shape(), (icm::shape{0, 3}));
    EXPECT_EQ(e.data().size(), 0u);
}

TEST(stack_two_rows, non_numeric_pieces)
{
    // The second operand starts at number 2, so the five strings run on in sequence from the first
    // operand to the second.
    const nd::array s = nd::stack(iota_of(dtype::str, {2}), iota_of(dtype::str, {3}, 2));
    const nd::array e = nd::eval(s);
    const auto views = e.typed_data<std::string_view>();
    ASSERT_EQ(views.size(), 5u);
    EXPECT_EQ(views[0], "alpha");
    EXPECT_EQ(views[4], "epsilon");
    // Evaluation works for strings, but reading one as a number does not.
    EXPECT_THROW(static_cast<void>(s.raw_u8(0)), nd::non_numeric_dtype);

    const nd::array objects = nd::stack(iota_of(dtype::object, {2}), iota_of(dtype::object, {1}));
    try {
        // The row exists and holds a dict, so it is the dtype that causes the refusal and not the
        // index.
        static_cast<void>(objects.holder()->dict_at(1));
        FAIL();
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype object is not numeric.");
    }
    // Evaluation gathers the dict handles themselves, two from the first operand and one from the
    // second.
    EXPECT_EQ(nd::eval(objects).data().size(), 3 * sizeof(nd::dict));
}

TEST(stack_two_rows, dynamic_kind_reads_rows_of_either_piece)
{
    const nd::array a = iota<float>({2, 3});
    const nd::array b = iota<float>({2, 4}, 10);
    const nd::array s = nd::stack(a, b);
    EXPECT_EQ(s.shape(), (icm::shape{4}));
    EXPECT_EQ(s[3].shape(), (icm::shape{4}));
    // Row 3 is row 1 of the second operand, which starts at 10 + 4 = 14. It has four elements
    // although the first operand's rows have three.
    EXPECT_EQ(values_of<float>(s[3]), (std::vector<float>{14, 15, 16, 17}));
    EXPECT_THROW(static_cast<void>(s.holder()->eval()), nd::invalid_operation);
    // The free function also fails, with an error of its own, because rows of 3 and 4 elements
    // have no common shape.
    EXPECT_THROW(nd::eval(s), nd::invalid_dynamic_eval_shapes_missmatch);

    // Equal shapes, but one operand carries the dynamic flag.
    const nd::array d = nd::stack(dynamic_of({make<float>({1, 2}, {2})}), make<float>({3, 4}, {1, 2}));
    // The flag alone makes the result dynamic. The rows still agree in shape, so this stack can be
    // evaluated, unlike the ragged one above.
    EXPECT_TRUE(d.is_dynamic());
    EXPECT_EQ(values_of<float>(nd::eval(d)), (std::vector<float>{1, 2, 3, 4}));
}

TEST(stack_two_rows, null_operands_join_anything)
{
    const nd::array nulls =
        dynamic_of({nd::impl::make_none_array(0, dtype::uint8), nd::impl::make_none_array(0, dtype::uint8)});
    // The checks below only mean something if an array made up of null rows counts as null, so the
    // test stops here otherwise.
    ASSERT_TRUE(nd::is_null(nulls));
    const nd::array first = nd::stack(nulls, iota<float>({3}));
    // The result takes the dtype of the first operand, even though that operand is null and the
    // other holds floats. With the operands swapped it is float32.
    EXPECT_EQ(first.dtype(), dtype::uint8);
    EXPECT_TRUE(first.is_dynamic());
    EXPECT_EQ(first.shape(), (icm::shape{5}));
    // Rows 0 and 1 are the nulls, and row 2 is the first float, which still reads as 0.0f.
    EXPECT_TRUE(first[1].is_null_value());
    EXPECT_EQ(first[2].value<float>(0), 0.0f);

    const nd::array second = nd::stack(iota<float>({3}), nulls);
    EXPECT_EQ(second.dtype(), dtype::float32);
    EXPECT_TRUE(second.is_dynamic());

    const nd::array flagged = nd::stack(nd::impl::make_none_array(1, dtype::object), iota<std::int64_t>({2}));
    // The same rule for a null operand that is not dynamic: it comes first, so its object dtype
    // wins over int64.
    EXPECT_EQ(flagged.dtype(), dtype::object);
}

TEST(stack_two_rows, unknown_dtype_is_refused)
{
    // Both operands share the unknown dtype, so equal dtypes alone are not enough to pass.
    const nd::array u = nd::testing::opaque(nd::testing::failing(dtype::unknown, {2}, 0));
    try {
        nd::stack(u, u);
        FAIL();
    } catch (const nd::unknown_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype is unknown.");
    }
    // Here only one side is unknown, and the error is an invalid operation instead.
    EXPECT_THROW(nd::stack(nd::array(), iota<float>({2})), nd::invalid_operation);
}

TEST(stack_dtype, widening_rules)
{
    // An empty out means that stack_dtype returns false. That covers two situations: equal dtypes,
    // which need no widening, and pairs with no common dtype. A caller therefore has to compare
    // the dtypes itself to tell them apart.
    struct row {
        dtype a, b;
        std::optional<dtype> out;
    };
    const std::vector<row> rows = {
        {dtype::int32, dtype::int32, std::nullopt},        {dtype::int8, dtype::int128, dtype::int128},
        {dtype::float64, dtype::bfloat16, dtype::float64}, {dtype::int32, dtype::float32, std::nullopt},
        {dtype::uint64, dtype::int64, std::nullopt},       {dtype::uint16, dtype::int16, dtype::int32},
        {dtype::boolean, dtype::int64, dtype::int64},      {dtype::str, dtype::str, std::nullopt},
        {dtype::object, dtype::int8, std::nullopt},        {dtype::float16, dtype::float32, dtype::float32},
    };
    for (const auto& r : rows) {
        // Set to unknown first, so a call that returns true without writing its result is noticed.
        // After a false return the value is not checked.
        dtype out = dtype::unknown;
        const bool widened = nd::stack_dtype(r.a, r.b, out);
        EXPECT_EQ(widened, r.out.has_value()) << nd::dtype_name(r.a) << " " << nd::dtype_name(r.b);
        if (r.out) {
            EXPECT_EQ(out, *r.out) << nd::dtype_name(r.a) << " " << nd::dtype_name(r.b);
        }
    }
}

TEST(binary_result_dtype, table_is_symmetric_and_keeps_equal_dtypes)
{
    // The table is flat with 18 entries per row, so the pair (l, r) sits at l * 18 + r. Symmetry
    // means that the order of the operands does not affect the result dtype.
    for (std::uint8_t l = 0; l < nd::dtype_count; ++l) {
        for (std::uint8_t r = 0; r < nd::dtype_count; ++r) {
            ASSERT_EQ(nd::binary_result_dtype[l * 18 + r], nd::binary_result_dtype[r * 18 + l]);
        }
        // Entries on the diagonal hold the dtype's own number, so combining a dtype with itself
        // changes nothing.
        ASSERT_EQ(nd::binary_result_dtype[l * 18 + l], l);
    }
}

TEST(is_null, cases)
{
    EXPECT_TRUE(nd::is_null(nd::impl::make_none_array(0, dtype::float32)));
    // Having no elements does not make an array null, whether it is dynamic or a plain array of
    // length 0.
    EXPECT_FALSE(nd::is_null(dynamic_of({})));
    EXPECT_FALSE(nd::is_null(iota<float>({0})));
    // A single row with a value is enough for the whole array not to be null.
    EXPECT_FALSE(nd::is_null(dynamic_of({nd::impl::make_none_array(0, dtype::uint8), iota<float>({1})})));
}

} // namespace
