/*
 * Checks the element-wise AND, OR and NOT over arrays and the packing of an array's nonzero
 * elements into a bit vector. Operands are combined into an expression, which is then read element
 * by element, evaluated into a contiguous array, or handed to nonzero, which writes one bit per
 * row into a view of words. The bit tests read the result back through bits_of, often from a
 * vector set to ones beforehand so that cleared and untouched bits can be told apart. The later
 * tests cover rows that are missing, empty or fail to compute, where a row's bit and its logical
 * value are different things.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/bit_vector.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::dtype;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::opaque;
using nd::testing::values_of;

// The shape is taken from the list's length, so the result has one dimension.
nd::array bools(std::initializer_list<bool> v)
{
    return make<bool>(v, {static_cast<std::int64_t>(v.size())});
}

TEST(logical_elements, and_or_not_read_elementwise_and_short_circuit)
{
    const nd::array a = bools({true, false, true, false});
    const nd::array b = bools({true, true, false, false});
    EXPECT_EQ(values_of<bool>(nd::logical_and(a, b)), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(values_of<bool>(nd::logical_or(a, b)), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(values_of<bool>(nd::logical_not(a)), (std::vector<bool>{false, true, false, true}));

    // Text has no truth value, so reading one of its elements as a boolean throws. That makes it a
    // probe for whether the second operand was read at all: false AND text and true OR text are
    // decided by the first operand and must not throw, while true AND text needs the text and
    // must.
    const nd::array text = iota_of(dtype::str, {4});
    const nd::array all_false = bools({false, false, false, false});
    const nd::array all_true = bools({true, true, true, true});
    EXPECT_EQ(values_of<bool>(nd::logical_and(all_false, text)), std::vector<bool>(4, false));
    EXPECT_EQ(values_of<bool>(nd::logical_or(all_true, text)), std::vector<bool>(4, true));
    EXPECT_THROW(static_cast<void>(nd::logical_not(text).value<bool>(0)), nd::non_numeric_dtype);
    EXPECT_THROW(static_cast<void>(nd::logical_and(all_true, text).value<bool>(0)), nd::non_numeric_dtype);
}

TEST(logical_elements, headers_rows_and_wide_reads)
{
    // The first element of a is zero, so the AND is false at index 0 and its NOT is true there.
    // Index 5 is nonzero on both sides, so the AND reads as 1.
    const nd::array a = nd::testing::iota<std::int32_t>({3, 4});
    const nd::array b = nd::testing::iota<std::int32_t>({3, 4}, 1);
    const nd::array both = nd::logical_or(a, b);
    EXPECT_EQ(both.dtype(), dtype::boolean);
    EXPECT_EQ(both.ndim(), 2);
    EXPECT_EQ(both.flags(), 0);
    // The two kinds of expression differ here: the OR above carries no flags, while NOT is marked
    // both lazy and lazy-copy.
    EXPECT_EQ(nd::logical_not(a).flags(), nd::array::flag_lazy | nd::array::flag_lazy_copy);
    const nd::array row = both[1];
    EXPECT_EQ(row.shape(), (icm::shape{4}));
    EXPECT_EQ(values_of<bool>(row), std::vector<bool>(4, true));
    // The raw reads widen the boolean outcome to exactly 0 or 1, not to the bits of an operand.
    EXPECT_EQ(nd::logical_and(a, b).raw_u64(0), 0u);
    EXPECT_EQ(nd::logical_and(a, b).raw_u32(5), 1u);
    EXPECT_EQ(nd::logical_not(a).raw_u16(0), 1u);
    EXPECT_EQ(values_of<bool>(nd::eval(nd::logical_and(a, b))).front(), false);
}

TEST(logical_elements, iteration_yields_zero_dimensional_expressions)
{
    const nd::array a = bools({true, false, true, true, false});
    const nd::array b = bools({true, true, true, false, false});
    const nd::array e = nd::logical_and(a, b);
    std::vector<bool> seen;
    // Dereferencing gives a zero-dimensional expression instead of a plain bool, so its value is
    // read at index 0.
    for (auto it = e.begin(), last = e.end(); !(it == last); ++it) {
        const nd::array element = *it;
        EXPECT_EQ(element.ndim(), 0);
        seen.push_back(element.value<bool>(0));
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, false}));
    EXPECT_EQ(e.end() - e.begin(), 5);
}

TEST(logical_not, eval_and_copy_data_by_dtype)
{
    // NaN is not equal to zero, so it counts as true and NOT gives false. Negative zero equals
    // zero, so NOT gives true.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row pairs an operand with its NOT, so one loop covers operands of different dtypes.
    struct row {
        nd::array operand;
        std::vector<bool> expected;
    };
    std::vector<row> rows;
    rows.push_back({make<float>({0.0f, -0.0f, nan, 2.5f}, {4}), {true, true, false, false}});
    // The low 64 bits of 1 << 64 are all zero, so a zero test that narrowed the value to 64 bits
    // would wrongly call it zero.
    rows.push_back({make<__int128>({0, static_cast<__int128>(1) << 64}, {2}), {true, false}});
    rows.push_back({bools({true, false}), {false, true}});
    rows.push_back(
        {make<base::half>({base::half(0.0f), base::half(-0.0f), base::half(1.0f)}, {3}), {true, true, false}});
    rows.push_back({make<base::bfloat16>({base::bfloat16(0.5f), base::bfloat16(0.0f)}, {2}), {false, true}});
    rows.push_back({make<std::uint64_t>({0, 7}, {2}), {true, false}});
    rows.push_back({opaque(make<std::int8_t>({0, -1, 0}, {3})), {true, false, true}});
    for (const auto& r : rows) {
        const nd::array e = nd::eval(nd::logical_not(r.operand));
        ASSERT_TRUE(e.is_contiguous());
        EXPECT_EQ(e.dtype(), dtype::boolean);
        EXPECT_EQ(values_of<bool>(e), r.expected) << nd::dtype_name(r.operand.dtype());
        // The fill of 9 is neither outcome, so a byte that the copy skips, or writes as something
        // other than 0 or 1, fails the comparison.
        std::vector<std::uint8_t> bytes(r.expected.size(), 9);
        nd::impl::copy_array_data(nd::logical_not(r.operand), bytes.data(), bytes.size());
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            EXPECT_EQ(bytes[k], r.expected[k] ? 1 : 0);
        }
    }
    EXPECT_THROW(nd::eval(nd::logical_not(iota_of(dtype::str, {2}))), nd::non_numeric_dtype);
}

// Bits of a bit vector as booleans.
std::vector<bool> bits_of(const icm::bit_vector& v, std::size_t from, std::size_t count)
{
    std::vector<bool> out;
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(v.test(from + k));
    }
    return out;
}

// Runs one random zero pattern per dtype and length through nonzero and compares the bits with the
// element reads of the same pattern.
TEST(nonzero, packs_every_dtype_and_length_like_the_element_test)
{
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (const dtype d : {dtype::boolean, dtype::uint8, dtype::int16, dtype::uint32, dtype::int64, dtype::float32,
                          dtype::float64, dtype::float16, dtype::bfloat16, dtype::int128}) {
        // The lengths sit around the 64-bit word boundary: below it, exactly on it at 64 and 128,
        // and just past it at 65 and 130, where the last word is only partly used.
        for (const std::size_t n : {1u, 31u, 63u, 64u, 65u, 100u, 128u, 130u}) {
            icm::vector<std::uint8_t> zero_or_one(n);
            for (auto& v : zero_or_one) {
                v = static_cast<std::uint8_t>(random() % 2);
            }
            const nd::array source = nd::impl::make_vector_array_with_shape<std::uint8_t>(
                std::move(zero_or_one), icm::shape{static_cast<std::int64_t>(n)});
            // Convert through the element reads: element k is nonzero when
            // source k is.
            std::vector<bool> expected = values_of<bool>(source);
            nd::array a;
            // The visitor turns the runtime dtype into a type T. A dtype that matches neither
            // branch would leave a as the null array, so a new dtype in the list needs a branch
            // here.
            nd::visit_dtype(d, [&](auto tag) {
                using T = typename decltype(tag)::type;
                // __int128 is named separately because std::is_arithmetic_v does not hold for it
                // in strict standard mode.
                if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, __int128>) {
                    icm::vector<T> v;
                    for (const bool e : expected) {
                        v.push_back(static_cast<T>(e ? 3 : 0));
                    }
                    a = nd::impl::make_vector_array_with_shape<T>(std::move(v),
                                                                  icm::shape{static_cast<std::int64_t>(n)});
                } else if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
                    icm::vector<T> v;
                    for (const bool e : expected) {
                        // Zeros are written as -0.0 and nonzeros as -0.5, so the sign bit is set
                        // in both and a test of the raw bits against zero would fail.
                        v.push_back(T(e ? -0.5f : -0.0f));
                    }
                    a = nd::impl::make_vector_array_with_shape<T>(std::move(v),
                                                                  icm::shape{static_cast<std::int64_t>(n)});
                }
            });
            // Starting from ones shows that nonzero clears bits as well as setting them. The 64
            // extra bits keep the tail check below in range.
            icm::bit_vector bits(n + 64, true);
            nd::nonzero(a, bits.view(0, icm::bit_vector::words_for(n), n));
            EXPECT_EQ(bits_of(bits, 0, n), expected) << nd::dtype_name(d) << " " << n;
            // The rest of the last word must be cleared too. For n = 130 that is 64 - 2 = 62 bits;
            // for n = 64 the word is full and there is no tail.
            const std::size_t tail = (n % 64 == 0) ? 0 : 64 - n % 64;
            EXPECT_EQ(bits_of(bits, n, tail), std::vector<bool>(tail, false)) << nd::dtype_name(d) << " " << n;
        }
    }
}

TEST(nonzero, float_signs_nan_and_word_windows)
{
    // Seventy elements fill one word and six bits of a second.
    icm::vector<float> v(70, 0.0f);
    v[3] = -0.0f;
    v[5] = std::numeric_limits<float>::quiet_NaN();
    v[69] = 1.0f;
    const nd::array a = nd::impl::make_vector_array_with_shape<float>(std::move(v), icm::shape{70});

    icm::bit_vector bits(5 * 64, true);
    // The view starts at word 3 and spans two words, so element k lands on bit 3 * 64 + k. Words 0
    // and 2 lie outside it and must keep their ones.
    nd::nonzero(a, bits.view(3, 2, 70));
    EXPECT_EQ(bits.data()[0], ~std::uint64_t{0});
    EXPECT_EQ(bits.data()[2], ~std::uint64_t{0});
    EXPECT_FALSE(bits.test(3 * 64 + 3));
    EXPECT_TRUE(bits.test(3 * 64 + 5));
    // Element 69 is bit 69 - 64 = 5 of the second word. Comparing the whole word also proves that
    // the bits past element 69 were cleared.
    EXPECT_EQ(bits.data()[4], std::uint64_t{1} << 5);

    icm::bit_vector one(128, true);
    // The view may be shorter than the array: only the first 64 elements are packed, and word 1 is
    // not touched.
    nd::nonzero(a, one.view(0, 1, 64));
    EXPECT_EQ(one.data()[1], ~std::uint64_t{0});
    icm::bit_vector two(192, true);
    nd::nonzero(a, two.view(0, 2, 65));
    // Only element 64, a zero, belongs to this word. Element 69 is nonzero but past the 65 bits of
    // the view, so it must not show up.
    EXPECT_EQ(two.data()[1], 0u);
    EXPECT_EQ(two.data()[2], ~std::uint64_t{0});
    icm::bit_vector none(64, true);
    // With no words in the view nothing may be written, even though the array has elements.
    nd::nonzero(a, none.view(0, 0, 0));
    EXPECT_EQ(none.data()[0], ~std::uint64_t{0});
}

TEST(nonzero, expressions_combine_operand_bitmaps)
{
    const nd::array a = bools({true, false, true});
    const nd::array b = bools({true, true, false});
    icm::bit_vector bits(3);
    nd::nonzero(nd::logical_and(a, b), bits.view());
    EXPECT_EQ(bits_of(bits, 0, 3), (std::vector<bool>{true, false, false}));
    icm::bit_vector any(3);
    nd::nonzero(nd::logical_or(a, opaque(b)), any.view());
    EXPECT_EQ(bits_of(any, 0, 3), (std::vector<bool>{true, true, true}));

    // NOT flips exactly the view's bits (the operand is walked element by
    // element, which leaves bits past the view alone).
    icm::bit_vector wide(128);
    // Both bits share word 1 with the view's bits 64 to 69, so complementing that whole word would
    // clear them.
    wide.set(100);
    wide.set(127);
    icm::vector<std::uint8_t> zeros(70, 0);
    zeros[1] = 1;
    const nd::array z = nd::impl::make_vector_array_with_shape<std::uint8_t>(std::move(zeros), icm::shape{70});
    nd::nonzero(nd::logical_not(opaque(z)), wide.view(0, 2, 70));
    EXPECT_FALSE(wide.test(1));
    EXPECT_TRUE(wide.test(0));
    EXPECT_TRUE(wide.test(69));
    EXPECT_FALSE(wide.test(70));
    EXPECT_TRUE(wide.test(100));
    EXPECT_TRUE(wide.test(127));

    // A second operand shorter than the view reads as zeros, not past it.
    icm::bit_vector shorter(3);
    nd::nonzero(nd::logical_or(bools({false, false, false}), bools({true})), shorter.view());
    EXPECT_EQ(bits_of(shorter, 0, 3), (std::vector<bool>{true, false, false}));
}

// A null or empty element is no row; an element that cannot be computed
// fails the walk, so that a filter over it fails instead of matching nothing.
TEST(nonzero, element_walk_fails_on_an_unreadable_element)
{
    const nd::array good = make<std::int32_t>({0, 4}, {2});
    // Row 2 holds a real zero, so it ends unset just like the null row 1 and the empty row 4.
    const nd::array rows = nd::testing::dynamic_of(
        {make<std::int32_t>({5}, {1}), nd::impl::make_none_array(1, dtype::int32), make<std::int32_t>({0}, {1}),
         make<std::int32_t>({2}, {1}), make<std::int32_t>({}, {0})});
    icm::bit_vector bits(5);
    nd::nonzero(rows, bits.view());
    EXPECT_EQ(bits_of(bits, 0, 5), (std::vector<bool>{true, false, false, true, false}));

    // The failing row sits between readable ones. Its error must come out of nonzero with its own
    // type: invalid_operation here, division_by_zero for the array below.
    const nd::array unreadable = nd::testing::dynamic_of(
        {make<std::int32_t>({5}, {1}), nd::testing::failing(dtype::int32, {1}, 0), make<std::int32_t>({2}, {1})});
    icm::bit_vector some(3);
    EXPECT_THROW(nd::nonzero(unreadable, some.view()), nd::invalid_operation);

    const nd::array dividing = nd::testing::dynamic_of({good, nd::testing::failing(dtype::int32, {1}, 1)});
    icm::bit_vector more(2);
    EXPECT_THROW(nd::nonzero(dividing, more.view()), nd::division_by_zero);

    EXPECT_THROW(nd::nonzero(iota_of(dtype::str, {2}), more.view()), nd::non_numeric_dtype);
    // The null array as the whole operand is refused, unlike a null row inside a list, which
    // merely leaves its bit unset.
    EXPECT_THROW(nd::nonzero(nd::array(), more.view()), nd::invalid_operation);
}

TEST(logical_elements, a_missing_value_beside_a_deciding_one_follows_three_valued_logic)
{
    const nd::array missing = nd::impl::make_none_array(0, dtype::boolean);
    // The missing row of a nullable array column keeps its dimension.
    const nd::array missing_row = nd::impl::make_none_array(1, dtype::float32);
    const nd::array yes(true);
    const nd::array no(false);
    // The outcome: 1 true, 0 false, -1 missing.
    struct case_type {
        const char* name;
        nd::array value;
        int expected;
    };
    // True decides an OR and false decides an AND on either side, whatever the other operand is.
    // Without a deciding operand, a missing one makes the outcome missing, and NOT keeps it
    // missing.
    const std::vector<case_type> cases = {
        {"missing row OR true", nd::logical_or(missing_row, yes), 1},
        {"false OR missing row", nd::logical_or(no, missing_row), -1},
        {"missing row AND false", nd::logical_and(missing_row, no), 0},
        {"true AND missing row", nd::logical_and(yes, missing_row), -1},
        {"missing OR true", nd::logical_or(missing, yes), 1},
        {"true OR missing", nd::logical_or(yes, missing), 1},
        {"missing OR false", nd::logical_or(missing, no), -1},
        {"missing OR missing", nd::logical_or(missing, missing), -1},
        {"missing AND false", nd::logical_and(missing, no), 0},
        {"false AND missing", nd::logical_and(no, missing), 0},
        {"missing AND true", nd::logical_and(missing, yes), -1},
        {"NOT (missing AND true)", nd::logical_not(nd::logical_and(missing, yes)), -1},
        {"(missing OR true) AND true", nd::logical_and(nd::logical_or(missing, yes), yes), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The null check comes first, so value is read only from an outcome that is present.
        const int got = c.value.is_null_value() ? -1 : (c.value.value<bool>(0) ? 1 : 0);
        EXPECT_EQ(got, c.expected);
    }
    // Walked row by row, a missing row beside a true one is selected.
    const nd::array rows = nd::testing::dynamic_of({missing, nd::array(false), missing});
    const nd::array others = bools({true, true, false});
    icm::bit_vector bits(3);
    nd::nonzero(nd::testing::opaque(nd::logical_and(nd::logical_or(rows, others), others)), bits.view());
    EXPECT_EQ(bits_of(bits, 0, 3), (std::vector<bool>{true, true, false}));
}

// NOT over a combination whose rows may be missing leaves the missing rows
// unselected, whichever operand of the combination is the ragged one.
TEST(logical_elements, not_over_a_combination_keeps_its_missing_rows_unselected)
{
    const nd::array missing = nd::impl::make_none_array(0, dtype::boolean);
    const nd::array rows = nd::testing::dynamic_of({missing, nd::array(false), missing, nd::array(true)});
    const nd::array flat = bools({true, true, false, false});
    struct case_type {
        const char* name;
        nd::array value;
        // These are selection bits, so false stands for a row that is false and for one that is
        // missing.
        std::vector<bool> expected;
    };
    // Rows: (missing, true), (false, true), (missing, false), (true, false).
    const std::vector<case_type> cases = {
        {"NOT (rows AND flat)", nd::logical_not(nd::logical_and(rows, flat)), {false, true, true, true}},
        {"NOT (flat AND rows)", nd::logical_not(nd::logical_and(flat, rows)), {false, true, true, true}},
        {"NOT (rows OR flat)", nd::logical_not(nd::logical_or(rows, flat)), {false, false, false, false}},
        {"NOT (flat OR rows)", nd::logical_not(nd::logical_or(flat, rows)), {false, false, false, false}},
        {"NOT (flat AND NOT rows)",
         nd::logical_not(nd::logical_and(flat, nd::logical_not(rows))),
         {false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flipping the packed bits of the combination would not do. For rows AND flat, row 0 is
        // missing and its bit is unset, so a flip would select it, whereas NOT of missing is still
        // missing. In the OR cases row 2 is the missing one, and the other three are unselected
        // because their OR is true.
        icm::bit_vector bits(4);
        nd::nonzero(c.value, bits.view());
        EXPECT_EQ(bits_of(bits, 0, 4), c.expected);
    }
}

} // namespace
