/*
 * Runs the comparison operators over tables of operands and checks each result by the several
 * routes that can read it. Two scalars are answered at once in an inline value; arrays give a lazy
 * result, which is then evaluated, read by flat index, walked row by row and read raw, and all of
 * these must agree. Expected answers come from comparing plain doubles where the operands are
 * counted sequences, and are written out elsewhere. Shape conflicts are refused at the call for
 * regular arrays, but only at the row for ragged ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/comparison_ops.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

// The comparison operators: the dtype each pair is compared in, lazy bool
// results and their reads, strings element by element, and the refusals.

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::values_of;

using comparison = nd::array (*)(nd::array, nd::array);

// The tests mostly compare the whole flag word with these, so a flag that is set without being
// expected fails as well as a missing one.
constexpr std::uint8_t lazy = nd::array::flag_lazy;
constexpr std::uint8_t dynamic = nd::array::flag_dynamic_shape;

std::vector<bool> evaluated(const nd::array& a)
{
    // The element type is fixed to bool here, so this helper suits only comparison results.
    return nd::testing::evaluated_values<bool>(a);
}

// Every row reached by walking the array, evaluated and flattened.
std::vector<bool> walked(const nd::array& a)
{
    return nd::testing::walked_values<bool>(a);
}

// The operator is a plain function pointer, which lets one loop run rows that use different
// operators.
struct scalar_case {
    const char* name;
    comparison op;
    nd::array left, right;
    bool expected;
};

TEST(comparisons, scalars_compare_at_once_in_their_common_dtype)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // These are built from their bits, exponent all ones and a nonzero fraction, so the NaN does
    // not depend on a conversion from float.
    const nd::array half_nan(base::half::from_bits(0x7E00));
    const nd::array brain_nan(base::bfloat16::from_bits(0x7FC0));
    // Operands are picked so that a wrong common dtype flips the answer. Read as int8, uint8 200
    // would be -56 and below -1; read as uint8, int8 -1 would equal 255. 2^63 and 2^63 - 1 both
    // become 2^63 in float64, so a comparison there would call them equal. 16777217 becomes
    // 16777216 in float32 and would equal its partner, while float64 keeps them apart.
    const scalar_case cases[] = {
        {"NaN is unequal to itself", nd::equal, nd::array(nan), nd::array(nan), false},
        {"NaN differs from itself", nd::not_equal, nd::array(nan), nd::array(nan), true},
        {"NaN is unordered", nd::less, nd::array(nan), nd::array(1.0), false},
        {"NaN is not at least", nd::greater_equal, nd::array(nan), nd::array(1.0f), false},
        {"zero equals negative zero", nd::equal, nd::array(0.0), nd::array(-0.0), true},
        {"float16 NaN", nd::equal, half_nan, half_nan, false},
        {"bfloat16 NaN", nd::less_equal, brain_nan, nd::array(base::bfloat16(1.0f)), false},
        {"uint8 against int8 in int16", nd::less, nd::array(std::uint8_t{200}), nd::array(std::int8_t{-1}), false},
        {"int8 -1 is not uint8 255", nd::equal, nd::array(std::int8_t{-1}), nd::array(std::uint8_t{255}), false},
        {"uint64 2^63 is not int64 2^63 - 1", nd::equal, nd::array(std::uint64_t{1} << 63),
         nd::array(std::numeric_limits<std::int64_t>::max()), false},
        {"uint64 2^63 above int64 max", nd::greater, nd::array(std::uint64_t{1} << 63),
         nd::array(std::numeric_limits<std::int64_t>::max()), true},
        {"int64 -1 below uint64 max", nd::less, nd::array(std::int64_t{-1}),
         nd::array(std::numeric_limits<std::uint64_t>::max()), true},
        {"uint64 equals int32", nd::equal, nd::array(std::uint64_t{5}), nd::array(std::int32_t{5}), true},
        {"bool true equals int8 1", nd::equal, nd::array(true), nd::array(std::int8_t{1}), true},
        {"false below true", nd::less, nd::array(false), nd::array(true), true},
        {"float16 with bfloat16", nd::greater, nd::array(base::half(2.0f)), nd::array(base::bfloat16(1.0f)), true},
        {"int32 with float32 in float64", nd::equal, nd::array(std::int32_t{16777217}), nd::array(16777216.0f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array r = c.op(c.left, c.right);
        EXPECT_EQ(r.dtype(), dtype::boolean);
        // An inline value of one byte with only the contiguous flag set: the answer is already
        // computed, and nothing lazy refers back to the operands.
        EXPECT_EQ(r.mode(), nd::array::storage_mode::inline_value);
        EXPECT_EQ(r.flags(), nd::array::flag_contiguous);
        EXPECT_EQ(r.data().size(), 1u);
        EXPECT_EQ(r.value<bool>(0), c.expected);
    }
    // The element functions are called directly for int128. 2^64 has 64 zero low bits, so a
    // comparison of the low halves alone would find it equal to 0; -1 below 0 fails if the type is
    // treated as unsigned.
    const auto two_64 = static_cast<__int128>(1) << 64;
    EXPECT_FALSE(nd::impl::element_equal<__int128>(two_64, 0));
    EXPECT_TRUE(nd::impl::less_op<__int128>(-1, 0));
    EXPECT_TRUE(nd::impl::element_greater<__int128>(two_64, std::numeric_limits<std::int64_t>::max()));
}

// The same comparison of two plain values.
using plain_comparison = bool (*)(double, double);

// `model` has to be the plain counterpart of `op`; nothing checks that the two match, so a new row
// must set both. The two first values shift the operands against each other.
struct array_case {
    const char* name;
    comparison op;
    plain_comparison model;
    dtype left, right;
    icm::shape shape;
    int left_first, right_first;
};

// Element k of iota_of(d, shape, first) as a plain value: first + k, and for
// bool whether first + k is odd.
double iota_element(dtype d, int first, std::size_t k)
{
    // The remainder is 0 or 1 only for numbers that are not negative, so the first values in the
    // table must not be negative either.
    const int n = first + static_cast<int>(k);
    return d == dtype::boolean ? static_cast<double>(n % 2) : static_cast<double>(n);
}

TEST(comparisons, arrays_compare_lazily_and_every_read_agrees)
{
    // A lambda without captures converts to a function pointer, which is what the table's `model`
    // member needs.
    const plain_comparison is_equal = [](double x, double y) { return x == y; };
    const plain_comparison is_not_equal = [](double x, double y) { return x != y; };
    const plain_comparison is_less = [](double x, double y) { return x < y; };
    const plain_comparison is_less_equal = [](double x, double y) { return x <= y; };
    const plain_comparison is_greater = [](double x, double y) { return x > y; };
    const plain_comparison is_greater_equal = [](double x, double y) { return x >= y; };
    // Within a row the operands differ by a fixed offset. In the bool row the left side runs 0, 1,
    // 0, 1 and the right side 1, 0, 1, 0, so all four elements are unequal; in the uint64 row the
    // left side stays 2 below the right, so none is greater or equal.
    const array_case cases[] = {
        {"int8 equal", nd::equal, is_equal, dtype::int8, dtype::int8, {2, 3}, 0, 0},
        {"uint8 against int16 less", nd::less, is_less, dtype::uint8, dtype::int16, {6}, 0, 2},
        {"float16 greater", nd::greater, is_greater, dtype::float16, dtype::float16, {2, 2, 2}, 3, 0},
        {"bfloat16 against uint8 not equal", nd::not_equal, is_not_equal, dtype::bfloat16, dtype::uint8, {4, 2}, 1, 1},
        {"uint64 against int64 greater or equal",
         nd::greater_equal,
         is_greater_equal,
         dtype::uint64,
         dtype::int64,
         {5},
         0,
         2},
        {"float32 against float64 less or equal",
         nd::less_equal,
         is_less_equal,
         dtype::float32,
         dtype::float64,
         {2, 3},
         2,
         1},
        {"bool equal", nd::equal, is_equal, dtype::boolean, dtype::boolean, {2, 2}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array a = iota_of(c.left, c.shape, c.left_first);
        const nd::array b = iota_of(c.right, c.shape, c.right_first);
        const nd::array k = c.op(a, b);
        ASSERT_EQ(k.dtype(), dtype::boolean);
        // Equality with the single flag also rules out a contiguous or ragged result, so no values
        // have been stored yet for these regular operands.
        ASSERT_EQ(k.flags(), lazy);
        ASSERT_EQ(k.shape(), c.shape);
        // The operands' values are small whole numbers, exact in every
        // dtype of the table: the plain comparison of them is the answer.
        std::vector<bool> expected;
        // Elements are numbered across the whole shape, last dimension fastest, which is the order
        // the flattened reads below return them in.
        for (std::size_t e = 0; e < static_cast<std::size_t>(c.shape.volume()); ++e) {
            expected.push_back(c.model(iota_element(c.left, c.left_first, e), iota_element(c.right, c.right_first, e)));
        }
        const std::vector<bool> values = evaluated(k);
        EXPECT_EQ(values, expected);
        EXPECT_EQ(values_of<bool>(k), expected);
        EXPECT_EQ(walked(k), expected);
        for (std::uint64_t e = 0; e < expected.size(); ++e) {
            // Raw reads take the flat index and must widen a bool to exactly 0 or 1 at either
            // width.
            EXPECT_EQ(k.raw_u8(e), expected[e] ? 1u : 0u);
            EXPECT_EQ(k.raw_u64(e), expected[e] ? 1u : 0u);
        }
        // Indexing a result of one dimension would give a single element rather than a row, so the
        // check that rows stay lazy needs at least two.
        if (k.ndim() > 1) {
            EXPECT_EQ(k[1].flags(), lazy);
            EXPECT_EQ(k[1].dtype(), dtype::boolean);
        }
    }
}

TEST(comparisons, scalar_keeps_its_side)
{
    const nd::array a = make<std::int32_t>({1, 2, 3, 4}, {2, 2});
    const nd::array two(std::int64_t{2});
    // Less-than is not symmetric, so a swapped scalar shows: of 1, 2, 3, 4 only 1 is below 2,
    // while 2 is below 3 and 4. The element 2 is false on both sides.
    const nd::array below = nd::less(a, two);
    const nd::array above = nd::less(two, a);
    EXPECT_EQ(below.flags(), lazy);
    EXPECT_EQ(below.ndim(), 2);
    EXPECT_EQ(evaluated(below), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(evaluated(above), (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(walked(above), (std::vector<bool>{false, false, true, true}));
    // Row 0 holds 1 and 2, and 2 is below neither, so a row taken from the result must still have
    // the scalar on the left.
    EXPECT_EQ(evaluated(above[0]), (std::vector<bool>{false, false}));
    EXPECT_EQ(values_of<bool>(above), (std::vector<bool>{false, false, true, true}));
    // Rows of shape [1] beside a scalar are computed at once.
    const nd::array column = nd::equal(make<float>({1, 2}, {2, 1}), nd::array(2.0f));
    // Row 1 holds just 2.0, so its comparison with the scalar 2.0 is already an inline value
    // instead of another lazy array.
    EXPECT_EQ(column[1].mode(), nd::array::storage_mode::inline_value);
    EXPECT_TRUE(column[1].value<bool>(0));
}

using shape_case = nd::testing::kernel_kind_case;

TEST(comparisons, shapes_choose_the_expression_kind)
{
    using mode = nd::array::storage_mode;
    // `ragged` has rows of lengths 2 and 1; `one` is built the same way but holds a single row of
    // one element.
    const nd::array ragged = dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})});
    const nd::array one = dynamic_of({make<float>({1}, {1})});
    // Only a scalar beside a regular one-element array collapses to an inline value, and it loses
    // its dimensions: shape [1, 1] gives 0. Two one-element arrays stay lazy with one dimension,
    // as does a scalar beside an empty array. A ragged operand keeps the dynamic flag, even with
    // one element.
    const shape_case cases[] = {
        {"scalar and one element", nd::array(1.0f), make<float>({1}, {1, 1}), mode::inline_value, 0, 0x02},
        {"two one-element arrays", make<float>({1}, {1}), make<float>({1}, {1}), mode::shared_holder, 1, lazy},
        {"scalar and empty", nd::array(1.0f), make<float>({}, {0}), mode::shared_holder, 1, lazy},
        {"two ragged", ragged, ragged, mode::shared_holder, 2, dynamic},
        {"ragged and regular", ragged, make<float>({1, 2}, {2}), mode::shared_holder, 2, lazy | dynamic},
        {"scalar and one ragged element", nd::array(1.0f), one, mode::shared_holder, 2, lazy | dynamic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array r = nd::greater(c.left, c.right);
        EXPECT_EQ(r.mode(), c.mode);
        EXPECT_EQ(r.ndim(), c.ndim);
        EXPECT_EQ(r.flags(), c.flags);
        EXPECT_EQ(r.dtype(), dtype::boolean);
    }
    try {
        // Both shapes hold six elements, so the refusal must come from comparing the shapes
        // themselves and not their volumes. It is raised by the call, before any read.
        static_cast<void>(nd::equal(iota_of(dtype::int32, {2, 3}), iota_of(dtype::int32, {3, 2})));
        FAIL() << "no error";
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Can't apply operation on arrays with different shapes.");
    }
}

TEST(comparisons, ragged_rows_compare_with_their_own_partners)
{
    const nd::array ragged = dynamic_of({make<float>({1, 12}, {2}), make<float>({3, 40}, {2})});
    // The regular operand is split along its first dimension, one entry per ragged row: 1 and 12
    // are compared with 10, then 3 and 40 with 20. Pairing by column instead would compare 12 with
    // 20 and give false for the second element.
    const nd::array k = nd::greater(ragged, make<float>({10, 20}, {2}));
    const std::vector<bool> expected{false, true, false, true};
    EXPECT_EQ(values_of<bool>(k), expected);
    EXPECT_EQ(walked(k), expected);
    for (std::uint64_t e = 0; e < 4; ++e) {
        // The holder's flat index runs on across rows, so elements 2 and 3 are those of row 1 and
        // need that row's partner, 20.
        EXPECT_EQ(k.holder()->raw_u8(e), expected[e] ? 1u : 0u) << e;
        EXPECT_EQ(k.holder()->raw_u32(e), expected[e] ? 1u : 0u) << e;
    }

    const nd::array other = dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})});
    // The second rows have lengths 2 and 1, yet the comparison succeeds: row shapes are matched
    // only when a row is taken. Row 0 compares 1 with 1 and 12 with 2; asking for row 1 throws.
    const nd::array both = nd::equal(ragged, other);
    EXPECT_EQ(both.flags(), dynamic);
    EXPECT_EQ(evaluated(both[0]), (std::vector<bool>{true, false}));
    EXPECT_THROW(static_cast<void>(both[1]), nd::invalid_operation);
}

TEST(comparisons, null_operands)
{
    try {
        // A default-constructed array is refused with an error on either side, unlike the none
        // array further down, which stands for a missing value and makes the result missing.
        static_cast<void>(nd::less(nd::array(), nd::array(1.0f)));
        FAIL() << "no error";
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Null array");
    }
    EXPECT_THROW(nd::equal(nd::array(1.0f), nd::array()), nd::invalid_operation);

    const nd::array none = nd::impl::make_none_array(1, dtype::float32);
    const nd::array a = make<float>({1, 2}, {2});
    // A comparison with a missing value is missing, on either side, and
    // never the left operand: its dtype is bool.
    for (const comparison op : {nd::equal, nd::less, nd::greater_equal}) {
        for (const nd::array& r : {op(a, none), op(none, a)}) {
            EXPECT_TRUE(r.is_null_value());
            EXPECT_EQ(r.dtype(), dtype::boolean);
        }
    }
}

TEST(comparisons, strings_compare_element_by_element)
{
    const nd::array abc = nd::make_string_array("abc");
    EXPECT_TRUE(nd::equal(abc, nd::make_string_array("abc")).value<bool>(0));
    // One text is a prefix of the other, so the length has to count as well as the shared
    // characters.
    EXPECT_FALSE(nd::equal(abc, nd::make_string_array("abcd")).value<bool>(0));
    EXPECT_TRUE(nd::not_equal(abc, nd::make_string_array("abcd")).value<bool>(0));
    EXPECT_TRUE(nd::equal(nd::make_string_array(""), nd::make_string_array("")).value<bool>(0));
    const std::string long_text(40, 'x');
    // Two arrays made separately from one text are equal, so the answer must come from the
    // characters and not from where they are stored.
    EXPECT_TRUE(nd::equal(nd::make_string_array(long_text), nd::make_string_array(long_text)).value<bool>(0));

    nd::string_list words{"a", "bb", "a"};
    const nd::array column = nd::make_string_vector_array(std::move(words));
    // The single text is compared with each entry of the column. The swapped call further down has
    // to give the exact opposite, so the text may stand on either side.
    const nd::array hits = nd::equal(column, nd::make_string_array("a"));
    EXPECT_EQ(hits.dtype(), dtype::boolean);
    EXPECT_EQ(hits.shape(), (icm::shape{3}));
    EXPECT_EQ(values_of<bool>(hits), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(values_of<bool>(nd::not_equal(nd::make_string_array("a"), column)),
              (std::vector<bool>{false, true, false}));
    nd::string_list others{"a", "b", "c"};
    // Two lists pair up by position: "bb" is not "b", and the last "a" meets "c" even though an
    // "a" stands first in the other list.
    EXPECT_EQ(values_of<bool>(nd::equal(column, nd::make_string_vector_array(std::move(others)))),
              (std::vector<bool>{true, false, false}));
}

TEST(comparisons, string_arrays_compare_lazily_per_element)
{
    struct text_case {
        const char* name;
        comparison op;
        nd::array left, right;
        icm::shape shape;
        std::vector<bool> expected;
    };
    nd::string_list words{"beta", "b", "beta"};
    const nd::array listed = nd::make_string_vector_array(std::move(words));
    const nd::array beta = nd::make_string_array("beta");
    // iota_of gives alpha, beta, gamma, delta, ... from its offset.
    const nd::array grid = iota_of(dtype::str, {2, 2});
    // The rows are {alpha, beta} and {beta}: three elements in all, which is the length of the
    // expected lists for the ragged cases.
    const nd::array ragged = dynamic_of({iota_of(dtype::str, {2}), iota_of(dtype::str, {1}, 1)});
    // Offset 1 makes a sequence begin at beta. So in the last row {alpha, beta} meets {beta,
    // gamma} and {beta} meets {beta}, which gives false, false, true; the two grids are shifted by
    // one text and differ everywhere.
    const text_case cases[] = {
        {"records_against_one_text", nd::equal, iota_of(dtype::str, {4}), beta, {4}, {false, true, false, false}},
        {"one_text_against_a_list", nd::not_equal, beta, listed, {3}, {false, true, false}},
        {"list_against_records", nd::equal, listed, iota_of(dtype::str, {3}, 1), {3}, {true, false, false}},
        {"grid_against_one_text", nd::equal, grid, beta, {2, 2}, {false, true, false, false}},
        {"grid_against_grid", nd::not_equal, grid, iota_of(dtype::str, {2, 2}, 1), {2, 2}, {true, true, true, true}},
        {"ragged_rows_against_one_text", nd::equal, ragged, beta, ragged.shape(), {false, true, true}},
        {"ragged_rows_against_their_partners",
         nd::equal,
         ragged,
         dynamic_of({iota_of(dtype::str, {2}, 1), iota_of(dtype::str, {1}, 1)}),
         ragged.shape(),
         {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array r = c.op(c.left, c.right);
        EXPECT_EQ(r.dtype(), dtype::boolean);
        // Only the lazy bit is tested, because the table mixes regular and ragged operands and the
        // other flags need not be the same for both.
        EXPECT_NE(r.flags() & lazy, 0);
        EXPECT_EQ(r.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(r.shape(), c.shape);
        EXPECT_EQ(values_of<bool>(r), c.expected);
        EXPECT_EQ(evaluated(r), c.expected);
        EXPECT_EQ(walked(r), c.expected);
        for (std::uint64_t e = 0; e < c.expected.size(); ++e) {
            EXPECT_EQ(r.raw_u8(e), c.expected[e] ? 1u : 0u) << e;
            EXPECT_EQ(r.raw_u64(e), c.expected[e] ? 1u : 0u) << e;
        }
    }

    // A walk and its rows outlive the compared arrays.
    nd::iterator it;
    {
        // The list and the comparison are destroyed at the closing brace, with the iterator left
        // on element 1, "beta". Reading it afterwards works only if the iterator keeps alive what
        // it reads from.
        nd::string_list kept{"x", "beta"};
        const nd::array r = nd::equal(nd::make_string_vector_array(std::move(kept)), beta);
        it = r.begin();
        ++it;
    }
    EXPECT_TRUE((*it).value<bool>(0));

    // Nothing is read until an element is: texts that cannot be read fail
    // at the read, not at the comparison.
    const nd::array unread = nd::equal(nd::testing::failing(dtype::str, {3}, 0), beta);
    EXPECT_THROW(static_cast<void>(unread.value<bool>(0)), nd::invalid_operation);
    // Four texts on each side, but shapes [2, 2] and [4]: regular shapes are checked at the call,
    // even though reading the texts is put off.
    EXPECT_THROW(static_cast<void>(nd::equal(grid, iota_of(dtype::str, {4}))), nd::invalid_operation);
    const nd::array missing = nd::equal(listed, nd::impl::make_none_array(0, dtype::str));
    EXPECT_TRUE(missing.is_null_value());
    EXPECT_EQ(missing.dtype(), dtype::boolean);
}

TEST(comparisons, refusals_name_the_dtype)
{
    struct refusal {
        const char* name;
        comparison op;
        nd::array left, right;
        std::string message;
    };
    const nd::array bytes = nd::array::inline_value(dtype::bytes, std::string_view("ab"));
    // When a number meets a text, the message names the number's dtype on whichever side it
    // stands. The first row uses 49, the character code of "1", so comparing raw bytes would
    // wrongly find a match. Equality refuses a dtype as not comparable and ordering as not
    // numeric.
    const refusal cases[] = {
        {"a number never equals a string", nd::equal, nd::array(std::int8_t{49}), nd::make_string_array("1"),
         "Dtype int8 is not comparable."},
        {"nor the other way round", nd::not_equal, nd::make_string_array("1"), nd::array(1.0f),
         "Dtype float32 is not comparable."},
        {"strings are not ordered", nd::less, nd::make_string_array("a"), nd::make_string_array("b"),
         "Dtype str is not numeric."},
        {"bytes are not compared", nd::equal, bytes, bytes, "Dtype bytes is not comparable."},
        {"bytes are not ordered", nd::greater, bytes, bytes, "Dtype bytes is not numeric."},
        {"dictionaries with numbers", nd::equal, iota_of(dtype::object, {2}), iota_of(dtype::int32, {2}),
         "Dtype is unknown."},
        {"dictionaries are not ordered", nd::less, iota_of(dtype::object, {2}), iota_of(dtype::object, {2}),
         "Dtype object is not numeric."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The common base class is caught, so rows may raise different types derived from it;
            // the message decides whether the refusal is the right one.
            static_cast<void>(c.op(c.left, c.right));
            ADD_FAILURE() << "no error";
        } catch (const nd::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
