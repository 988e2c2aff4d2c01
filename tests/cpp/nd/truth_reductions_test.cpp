/*
 * Checks how arrays reduce to one truth value with nd::all and nd::any, and how nd::nonzero turns
 * bool results into selected rows. Tables of arrays with expected answers drive most tests; the
 * first table is run twice, on the array as built and through opaque(), so that the block scan and
 * the element reads must agree. Null results get their own tables, because they count neither as
 * true for nd::all nor as an element found by nd::any.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/bit_vector.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"

// nd::all and nd::any of whole arrays, and how null bool results (what a
// comparison with a missing value gives) read in them and in nd::nonzero.

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::make;
using nd::testing::opaque;

// The two answers are stored separately because neither follows from the other: an empty array
// gives all true and any false, while a mixed one gives all false and any true.
struct truth_case {
    const char* name;
    nd::array a;
    bool all;
    bool any;
};

// A contiguous array of n elements of T, zero except at the given positions.
template <typename T>
nd::array zeros_except(std::size_t n, std::initializer_list<std::size_t> set, T value)
{
    // T{} is zero for each element type used here, so only the listed positions can make nd::any
    // true. A position must be below n, as v[k] is written directly.
    icm::vector<T> v(n, T{});
    for (const std::size_t k : set) {
        v[k] = value;
    }
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), icm::shape{static_cast<std::int64_t>(n)});
}

template <typename T>
nd::array filled(std::size_t n, T value)
{
    icm::vector<T> v(n, value);
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), icm::shape{static_cast<std::int64_t>(n)});
}

TEST(truth_reductions, contiguous_elements_of_every_family)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The low 64 bits of this value are zero, so a test that looked only at the low half would
    // take it for zero.
    const __int128 high_only = static_cast<__int128>(1) << 64;
    // Truth means "compares unequal to zero", not "has a bit set": -0.0 has its sign bit set and
    // is still false, while NaN is true. For the empty array all is true, since no element
    // contradicts it, and any is false, since none supports it.
    const truth_case cases[] = {
        {"NaN is nonzero", make<float>({nan, 1.0f}, {2}), true, true},
        {"negative zeros are zero", make<double>({-0.0, 0.0}, {2}), false, false},
        {"float16 negative zero", make<base::half>({base::half(-0.0f)}, {1}), false, false},
        {"float16 NaN", make<base::half>({base::half::from_bits(0x7E00), base::half(2.0f)}, {2}), true, true},
        {"bfloat16 one zero", make<base::bfloat16>({base::bfloat16(1.0f), base::bfloat16(0.0f)}, {2}), false, true},
        {"int128 high half only", make<__int128>({high_only, 5}, {2}), true, true},
        {"int128 zero", make<__int128>({0, 0}, {2}), false, false},
        {"bool mixed", make<bool>({true, false, true}, {3}), false, true},
        {"int8 all set", make<std::int8_t>({-1, 2, -3}, {3}), true, true},
        {"matrix counts every element", make<std::uint16_t>({1, 2, 3, 0}, {2, 2}), false, true},
        {"empty", make<std::int32_t>({}, {0}), true, false},
        {"inline scalar", nd::array(std::int64_t{7}), true, true},
        // Past the first block of the scan, and in its last partial block.
        {"a long run of zeros", zeros_except<std::int32_t>(1000, {}, 0), false, false},
        {"one set element late", zeros_except<float>(1001, {1000}, 2.0f), false, true},
        {"a long run without zero", filled<std::uint64_t>(700, 9), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nd::all(c.a), c.all);
        EXPECT_EQ(nd::any(c.a), c.any);
        // Read element by element, the answer is the same.
        EXPECT_EQ(nd::all(opaque(c.a)), c.all);
        EXPECT_EQ(nd::any(opaque(c.a)), c.any);
    }
}

TEST(truth_reductions, late_zero_in_a_long_run_is_found)
{
    icm::vector<std::int16_t> v(5000, 4);
    // The zero is the last of 5000 elements, so a scan that stops early or drops its tail would
    // answer true.
    v[4999] = 0;
    const nd::array a = nd::impl::make_vector_array_with_shape<std::int16_t>(std::move(v), icm::shape{5000});
    EXPECT_FALSE(nd::all(a));
    EXPECT_TRUE(nd::any(a));
}

TEST(truth_reductions, ragged_rows_are_taken_one_by_one)
{
    // Rows of lengths 2 and 1 have no common shape, so the answer has to be combined from the
    // rows. In with_zero the first row alone is all true, and the zero in the middle of the second
    // must still turn the result.
    const nd::array ragged = dynamic_of({make<std::int32_t>({1, 2}, {2}), make<std::int32_t>({3}, {1})});
    EXPECT_TRUE(nd::all(ragged));
    const nd::array with_zero = dynamic_of({make<std::int32_t>({1}, {1}), make<std::int32_t>({4, 0, 5}, {3})});
    EXPECT_FALSE(nd::all(with_zero));
    EXPECT_TRUE(nd::any(with_zero));
}

TEST(truth_reductions, refusals)
{
    // A default-constructed array is refused outright, unlike an empty one with a dtype, which has
    // an answer.
    EXPECT_THROW(nd::all(nd::array()), nd::invalid_operation);
    EXPECT_THROW(nd::any(nd::array()), nd::invalid_operation);
    try {
        // The text is tried as built and through opaque() below, so both the direct path and the
        // element path must refuse str.
        nd::any(nd::make_string_array("text"));
        FAIL();
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_EQ(std::string(e.what()), "Dtype str is not numeric.");
    }
    EXPECT_THROW(nd::all(opaque(nd::make_string_array("text"))), nd::non_numeric_dtype);
    // Errors of the element reads propagate.
    EXPECT_THROW(nd::all(nd::testing::failing(dtype::int32, icm::shape{2}, 0)), nd::invalid_operation);
}

// Null bool results: the null value itself, runs of missing rows, ragged
// arrays with null rows, and what a comparison with a missing right operand
// returns. None of them is "all true" or "some true".
std::vector<truth_case> null_cases()
{
    // Serves as the left operand of the comparison case: its three values are present, yet
    // comparing them with a missing one gives no true element.
    const nd::array column = make<std::int64_t>({1, 2, 3}, {3});
    return {
        {"null bool scalar", nd::impl::make_none_array(0, dtype::boolean), false, false},
        {"null bool array", nd::impl::make_none_array(1, dtype::boolean), false, false},
        {"run of missing rows", nd::make_null_run_array(4, dtype::boolean), false, false},
        {"comparison with a missing value", nd::equal(column, nd::impl::make_none_array(0, dtype::int64)), false,
         false},
        {"ragged with a null row",
         dynamic_of({make<bool>({true, true}, {2}), nd::impl::make_none_array(0, dtype::boolean)}), false, true},
        {"ragged with only null rows",
         dynamic_of({nd::impl::make_none_array(0, dtype::boolean), nd::impl::make_none_array(1, dtype::boolean)}),
         false, false},
        {"negated null", nd::logical_not(nd::impl::make_none_array(1, dtype::boolean)), false, false},
    };
}

TEST(null_bool_results, are_neither_all_nor_any)
{
    // All but one of these cases expect false for both. The ragged one with a present row {true,
    // true} gives any true from that row, while its null row keeps all false. This is what sets
    // null apart from an empty array, for which all is true.
    for (const auto& c : null_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nd::all(c.a), c.all);
        EXPECT_EQ(nd::any(c.a), c.any);
    }
}

// Runs nd::nonzero over n rows and unpacks the bits into a vector, so that a failed comparison
// prints readable rows. The caller passes n, which must match the number of rows of a.
std::vector<bool> selected(const nd::array& a, std::size_t n)
{
    icm::bit_vector bits(n);
    // The view starts at word 0 and spans the words needed for n bits; n itself is passed too, as
    // the last word may be only partly used.
    nd::nonzero(a, bits.view(0, icm::bit_vector::words_for(n), n));
    std::vector<bool> out;
    for (std::size_t k = 0; k < n; ++k) {
        out.push_back(bits.test(k));
    }
    return out;
}

TEST(null_bool_results, select_no_row)
{
    const std::size_t n = 3;
    const nd::array missing = nd::impl::make_none_array(1, dtype::boolean);
    // Three rows of one element each: true, null, false. Selection gives {true, false, false} and
    // negation {false, false, true}, so the middle row is left out both times. Had null been
    // stored as plain false, the negation would select it.
    const nd::array ragged_with_null =
        dynamic_of({make<bool>({true}, {1}), nd::impl::make_none_array(0, dtype::boolean), make<bool>({false}, {1})});
    // In the last two cases null meets real values: null AND true selects nothing, whereas null OR
    // a value follows the value, giving {true, false, true}.
    const struct {
        const char* name;
        nd::array a;
        std::vector<bool> rows;
    } cases[] = {
        {"null bool array", missing, {false, false, false}},
        {"run of missing rows", nd::make_null_run_array(3, dtype::boolean), {false, false, false}},
        {"comparison with a missing value",
         nd::greater(make<float>({1, 2, 3}, {3}), nd::impl::make_none_array(0, dtype::float32)),
         {false, false, false}},
        {"negated null", nd::logical_not(missing), {false, false, false}},
        {"ragged with a null row", ragged_with_null, {true, false, false}},
        // Negating the rows keeps the null row unselected.
        {"negated ragged with a null row", nd::logical_not(ragged_with_null), {false, false, true}},
        {"null and true", nd::logical_and(missing, make<bool>({true, true, true}, {3})), {false, false, false}},
        {"null or a value", nd::logical_or(missing, make<bool>({true, false, true}, {3})), {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selected(c.a, n), c.rows);
    }
}

} // namespace
