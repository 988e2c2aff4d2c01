/*
 * Compares elementwise operators with written-out results over many dtypes, shapes, scalars and
 * rows of uneven length. Operands and kernel functions that count their calls show when work is
 * done. The helpers evaluated, values_of and walked reach the elements of one kernel by different
 * routes, and the tests rely on those routes agreeing. Others cover refused shapes, missing
 * operands, remainders by zero and use from several threads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

// The lazy kernels of the arithmetic operators: what the factory builds,
// when operands are read, and that every way of reading a kernel (element
// reads at each width, sub-arrays, iteration, evaluation) gives the same
// elements.

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::values_of;

constexpr std::uint8_t lazy = nd::array::flag_lazy;
constexpr std::uint8_t dynamic = nd::array::flag_dynamic_shape;

// What an operand saw: each evaluation by name, and every element or row read.
struct probe_log {
    std::vector<std::string> evaluations;
    // A plain int without synchronisation, so a probe must not be read from several threads at
    // once.
    int reads = 0;
};

// A lazy operand that records its evaluation and counts its reads.
struct counting_array {
    nd::array inner;
    std::string name;
    // Held by pointer because the methods below are const yet must record calls, and so that the
    // test and the operand see the same log.
    std::shared_ptr<probe_log> log;

    icm::shape shape() const { return inner.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const
    {
        ++log->reads;
        // Reads at the width the caller asked for, so apart from the counter the operand behaves
        // like inner.
        return inner.raw<U>(i);
    }
    nd::array subscript(std::uint64_t i) const
    {
        ++log->reads;
        return inner[i];
    }
    nd::array eval() const
    {
        // Records the name and hands back inner itself. Later reads go to inner directly and are
        // no longer counted, which is how the test tells evaluation apart from element-by-element
        // reading.
        log->evaluations.push_back(name);
        return inner;
    }
};

nd::array counting(nd::array inner, std::string name, const std::shared_ptr<probe_log>& log)
{
    // The rank and dtype are read before inner is moved into the holder, so they do not depend on
    // what the move leaves behind.
    const auto ndim = inner.ndim();
    const auto d = inner.dtype();
    // The trailing arguments follow the field order of counting_array. The lazy flag marks the
    // operand as something that still has to be evaluated.
    return nd::array::make_holder<counting_array>(ndim, d, lazy, std::move(inner), std::move(name), log);
}

std::vector<double> evaluated(const nd::array& a)
{
    return nd::testing::evaluated_values<double>(a);
}

// Every row reached by walking the array, evaluated and flattened.
std::vector<double> walked(const nd::array& a)
{
    return nd::testing::walked_values<double>(a);
}

TEST(binary_kernels, operators_read_nothing_until_evaluated_and_evaluate_depth_first)
{
    const auto log = std::make_shared<probe_log>();
    // Element k is k in a, k + 1 in b and k + 2 in c, all in different dtypes, so the product also
    // has to promote twice.
    const nd::array a = counting(iota_of(dtype::float32, {3, 4}), "a", log);
    const nd::array b = counting(iota_of(dtype::int32, {3, 4}, 1), "b", log);
    const nd::array c = counting(iota_of(dtype::float64, {3, 4}, 2), "c", log);

    const nd::array product = nd::multiply(nd::add(a, b), c);
    const nd::array copy = product;
    EXPECT_EQ(product.dtype(), dtype::float64);
    EXPECT_EQ(product.shape(), (icm::shape{3, 4}));
    // Copying the product shares the kernel and does not duplicate the expression.
    EXPECT_EQ(copy.use_count(), 2);
    // Building, copying and asking for the dtype or shape must not touch any operand element.
    EXPECT_EQ(log->reads, 0);
    EXPECT_TRUE(log->evaluations.empty());

    const std::vector<double> values = evaluated(product);
    // The inner sum evaluates its left and then its right operand before c gets its turn.
    EXPECT_EQ(log->evaluations, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(log->reads, 0) << "evaluation reads the materialised operands, not element by element";
    ASSERT_EQ(values.size(), 12u);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // For k = 2 this is (2 + 3) * 4 = 20.
        EXPECT_EQ(values[k], (double(k) + double(k + 1)) * double(k + 2)) << k;
    }
    // The copy is walked after the original was evaluated and must give the same elements by way
    // of its rows.
    EXPECT_EQ(walked(copy), values);
}

struct pair_case {
    const char* name;
    // A plain function pointer, so the operators can sit in the table next to their operands.
    nd::array (*op)(nd::array, nd::array);
    dtype left, right;
    icm::shape shape;
    // The result's dtype and elements, from the operands written: element i
    // of the left operand is 3 + i and of the right one 1 + i, each in its
    // dtype; the results are written out as the result dtype holds them.
    dtype result;
    // Kept as double whatever the result dtype, since each listed value is exact in it.
    std::vector<double> expected;
};

TEST(binary_kernels, element_reads_rows_iteration_and_evaluation_give_the_values_of_the_operands)
{
    // Each list can be worked out from 3 + i and 1 + i. For the remainder, i = 2 gives 5 % 3 = 2
    // and i = 1 gives 4 % 2 = 0; for the int8 sum, i = 5 gives 8 + 6 = 14.
    const pair_case cases[] = {
        {"int8 sum", nd::add, dtype::int8, dtype::int8, {2, 3}, dtype::int8, {4, 6, 8, 10, 12, 14}},
        {"uint8 with int16 difference", nd::subtract, dtype::uint8, dtype::int16, {3}, dtype::int16, {2, 2, 2}},
        {"float16 product",
         nd::multiply,
         dtype::float16,
         dtype::float16,
         {2, 2, 2},
         dtype::float16,
         {3, 8, 15, 24, 35, 48, 63, 80}},
        // (3 + i) / (1 + i) to the nearest bfloat16 (8 significant bits):
        // 5/3, 4/3, 7/5 and 9/7 round.
        {"bfloat16 with uint8 quotient",
         nd::divide,
         dtype::bfloat16,
         dtype::uint8,
         {4, 2},
         dtype::bfloat16,
         {3, 2, 1.6640625, 1.5, 1.3984375, 1.3359375, 1.2890625, 1.25}},
        {"int64 remainder", nd::mod, dtype::int64, dtype::int32, {5}, dtype::int64, {0, 0, 2, 2, 2}},
        {"float32 with float64 sum",
         nd::add,
         dtype::float32,
         dtype::float64,
         {2, 3},
         dtype::float64,
         {4, 6, 8, 10, 12, 14}},
        // A bool element is written true where 3 + i (or 1 + i) is odd.
        {"bool product", nd::multiply, dtype::boolean, dtype::boolean, {2, 2}, dtype::boolean, {1, 0, 1, 0}},
        {"uint64 difference", nd::subtract, dtype::uint64, dtype::uint32, {3, 1}, dtype::uint64, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The right operand starts at 1 so that no remainder divides by zero.
        const nd::array k = c.op(iota_of(c.left, c.shape, 3), iota_of(c.right, c.shape, 1));
        // The rest of the loop assumes a lazy kernel, so the case stops here if something else was
        // built.
        ASSERT_EQ(k.flags(), lazy);
        ASSERT_EQ(k.ndim(), c.shape.size());
        EXPECT_EQ(k.dtype(), c.result);
        // Full evaluation, reads by flat index and a walk over the rows must all give the same
        // list.
        EXPECT_EQ(evaluated(k), c.expected);
        EXPECT_EQ(values_of<double>(k), c.expected);
        EXPECT_EQ(walked(k), c.expected);

        // Each row is a kernel of its own (or, for one dimension, the value).
        std::vector<double> rows;
        for (std::uint64_t r = 0; r < k.size(); ++r) {
            const nd::array row = k[r];
            EXPECT_EQ(row.dtype(), k.dtype());
            EXPECT_EQ(row.ndim(), k.ndim() - 1);
            if (k.ndim() > 1) {
                EXPECT_EQ(row.flags(), lazy);
            } else {
                // Taking an element of a one-dimensional kernel computes it at once, and the
                // result is stored in the array object itself.
                EXPECT_EQ(row.mode(), nd::array::storage_mode::inline_value);
            }
            for (const double v : evaluated(row)) {
                rows.push_back(v);
            }
        }
        // Rows are collected in order, so together they must reproduce the flat list.
        EXPECT_EQ(rows, c.expected);
    }
}

// Operands of another dtype than the kernel's are converted a block at a
// time during evaluation; lengths around the block size of 1024 elements
// check the seams and the last partial block against the element reads.
TEST(binary_kernels, converted_operands_evaluate_like_element_reads_across_blocks)
{
    using operation = nd::array (*)(nd::array, nd::array);
    // No expected values are listed; the element reads of the same kernel serve as the reference.
    const struct {
        const char* name;
        operation op;
        dtype left, right;
    } cases[] = {
        {"int8 widened to float64", nd::add, dtype::int8, dtype::float64},
        {"both widened to float64", nd::multiply, dtype::float32, dtype::int64},
        {"uint16 compared as int32", nd::greater, dtype::uint16, dtype::int32},
        {"uint64 against int8 compared as int128", nd::less, dtype::uint64, dtype::int8},
        {"float16 widened to float32", nd::subtract, dtype::float16, dtype::float32},
    };
    for (const auto& c : cases) {
        // 1 and 1023 stay inside a single block, 1024 fills it exactly, 1025 leaves one element
        // over, and 3000 is two full blocks and 952 more.
        for (const std::int64_t n : {1, 1023, 1024, 1025, 3000}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
            const nd::array k = c.op(iota_of(c.left, {n}, -5), iota_of(c.right, {n}, 7));
            EXPECT_EQ(evaluated(k), values_of<double>(k));
        }
    }
    // An array beside a scalar of a wider dtype, on either side.
    const nd::array a = iota_of(dtype::int16, {2049}, -1000);
    // 2049 elements make two full blocks and a last block of one. The scalar is the right operand
    // in the first kernel and the left one in the second.
    for (const nd::array& k : {nd::multiply(a, nd::array(2.5)), nd::subtract(nd::array(0.5f), a)}) {
        EXPECT_EQ(evaluated(k), values_of<double>(k));
    }
}

TEST(binary_kernels, scalar_keeps_its_side_through_reads_rows_and_iteration)
{
    // Subtraction is used because swapping its operands flips the sign, so a kernel that lost
    // track of the scalar's side would show it.
    const nd::array ten(std::int32_t{10});
    const nd::array a = make<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    const nd::array left = nd::subtract(ten, a);
    const nd::array right = nd::subtract(a, ten);
    for (const auto* k : {&left, &right}) {
        EXPECT_EQ(k->flags(), lazy);
        EXPECT_EQ(k->ndim(), 2);
        EXPECT_EQ(k->shape(), (icm::shape{2, 3}));
    }
    const std::vector<double> expected{9, 8, 7, 6, 5, 4};
    EXPECT_EQ(evaluated(left), expected);
    EXPECT_EQ(values_of<double>(left), expected);
    EXPECT_EQ(walked(left), expected);
    // Row 1 holds 4, 5, 6, and 10 minus these gives 6, 5, 4: a row taken from the kernel still has
    // the scalar on the left.
    EXPECT_EQ(evaluated(left[1]), (std::vector<double>{6, 5, 4}));
    EXPECT_EQ(evaluated(right[1]), (std::vector<double>{-6, -5, -4}));
    EXPECT_EQ(walked(right), (std::vector<double>{-9, -8, -7, -6, -5, -4}));
    EXPECT_EQ(left.raw_u32(1), 8u);
    // Flat element 1 is 2, so the result is 2 - 10 = -8, compared as its unsigned 32-bit pattern.
    EXPECT_EQ(right.raw_u32(1), static_cast<std::uint32_t>(-8));

    // The scalar is converted when read: an int128 scalar promotes a float32
    // array to float64.
    const nd::array wide = nd::add(make<float>({0.5f, 1.5f}, {2}), nd::array(std::int64_t{1} << 40));
    EXPECT_EQ(wide.dtype(), dtype::float64);
    // 2^40 is 1099511627776. Adding 0.5 needs more than the 24 significant bits of a float32, so
    // these values also show that the sum is formed in float64.
    EXPECT_EQ(evaluated(wide), (std::vector<double>{1099511627776.5, 1099511627777.5}));
}

using factory_case = nd::testing::kernel_kind_case;

TEST(binary_kernels, factory_combines_at_once_or_picks_the_kernel_kind)
{
    using mode = nd::array::storage_mode;
    // It has a single element, but its dynamic shape keeps it from being combined at once the way
    // a plain one-element array is.
    const nd::array one_row = dynamic_of({make<float>({2.0f}, {1})});
    const nd::array ragged = dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})});
    // A scalar beside a plain array of one element is computed immediately and gives rank 0, even
    // for shape {1, 1}. Two one-element arrays stay a lazy kernel of their own rank. A ragged
    // operand with a scalar is both lazy and dynamic, while two ragged operands give an array that
    // is dynamic without the lazy flag.
    const factory_case cases[] = {
        {"two scalars", nd::array(1.5f), nd::array(2.0f), mode::inline_value, 0, 0x02},
        {"scalar and one element", nd::array(1.5f), make<float>({2}, {1}), mode::inline_value, 0, 0x02},
        {"one element of two dimensions and scalar", make<float>({2}, {1, 1}), nd::array(1.5f), mode::inline_value, 0,
         0x02},
        {"scalar and one dynamic element", nd::array(1.5f), one_row, mode::shared_holder, 2, lazy | dynamic},
        {"ragged and scalar", ragged, nd::array(1.5f), mode::shared_holder, 2, lazy | dynamic},
        {"scalar and empty", nd::array(1.5f), make<float>({}, {0, 2}), mode::shared_holder, 2, lazy},
        {"two one-element arrays", make<float>({1}, {1}), make<float>({2}, {1}), mode::shared_holder, 1, lazy},
        {"two ragged arrays", ragged, ragged, mode::shared_holder, 2, dynamic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array k = nd::add(c.left, c.right);
        EXPECT_EQ(k.mode(), c.mode);
        EXPECT_EQ(k.ndim(), c.ndim);
        EXPECT_EQ(k.flags(), c.flags);
        EXPECT_EQ(k.dtype(), dtype::float32);
    }
    const nd::array sum = nd::add(nd::array(1.5f), nd::array(2.0f));
    // The combined result holds one float32, hence 4 bytes.
    EXPECT_EQ(sum.data().size(), 4u);
    EXPECT_EQ(sum.value<float>(0), 3.5f);
}

TEST(binary_kernels, arrays_of_different_shapes_are_refused)
{
    try {
        // Both shapes have six elements, so comparing volumes would not be enough. The error comes
        // while the kernel is being built, before anything is evaluated.
        static_cast<void>(nd::add(iota_of(dtype::int32, {2, 3}), iota_of(dtype::int32, {3, 2})));
        FAIL() << "no error";
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Can't apply operation on arrays with different shapes.");
    }
    // Shapes {3} and {3, 1} are refused as well: a differing rank is not matched up.
    EXPECT_THROW(nd::mod(iota_of(dtype::float32, {3}), iota_of(dtype::float32, {3, 1})), nd::invalid_operation);
}

// A missing operand on either side makes the result missing: x + missing is
// no more x than missing + x is. The missing result has the operation's
// dtype, whichever side was missing: a lazy array over rows takes its dtype
// from its first row, which may be the missing one.
TEST(binary_kernels, a_missing_operand_on_either_side_gives_a_missing_value)
{
    // The arguments are the rank and the dtype, so this value is missing a whole vector while the
    // next two are missing scalars.
    const nd::array none = nd::impl::make_none_array(1, dtype::float32);
    const nd::array scalar_none = nd::impl::make_none_array(0, dtype::int64);
    const nd::array int32_none = nd::impl::make_none_array(0, dtype::int32);
    const nd::array a = make<float>({1, 2}, {2});
    struct case_type {
        const char* name;
        nd::array value;
        dtype result;
    };
    // The expected dtype is that of the operation, not of the missing operand: an int32 divided by
    // an int64 gives float64, and a comparison gives boolean.
    const std::vector<case_type> cases = {
        {"array + missing", nd::add(a, none), dtype::float32},
        {"missing * array", nd::multiply(none, a), dtype::float32},
        {"scalar - missing", nd::subtract(nd::array(std::int64_t{7}), scalar_none), dtype::int64},
        {"missing - scalar", nd::subtract(scalar_none, nd::array(std::int64_t{7})), dtype::int64},
        {"scalar % missing", nd::mod(nd::array(std::int64_t{7}), scalar_none), dtype::int64},
        {"scalar / missing", nd::divide(nd::array(std::int64_t{7}), scalar_none), dtype::float64},
        {"missing int32 / int64", nd::divide(int32_none, nd::array(std::int64_t{3})), dtype::float64},
        {"missing int32 + float64", nd::add(int32_none, nd::array(0.5)), dtype::float64},
        {"missing int32 < int64", nd::less(int32_none, nd::array(std::int64_t{3})), dtype::boolean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the value before its dtype, as a real number of the right dtype would also be a
        // failure.
        EXPECT_TRUE(c.value.is_null_value());
        EXPECT_EQ(c.value.dtype(), c.result);
    }
}

TEST(binary_kernels, raw_reads_at_every_width_read_the_same_element)
{
    // Element 4 of the float32 sum is -1.5.
    const nd::array f = nd::add(make<float>({0, 0, 0, 0, -2.5f, 0}, {2, 3}), make<float>({0, 0, 0, 0, 1, 0}, {2, 3}));
    // A read at the element's own width returns its bit pattern. Reads at other widths convert it
    // to an integer first, so -1.5 becomes -1 and fills 8, 16 or 64 bits with ones.
    EXPECT_EQ(f.raw_u32(4), std::bit_cast<std::uint32_t>(-1.5f));
    EXPECT_EQ(f.raw_u8(4), 255u);
    EXPECT_EQ(f.raw_u16(4), 65535u);
    EXPECT_EQ(f.raw_u64(4), ~std::uint64_t{0});

    // 1 - 3 = -2, which has to be sign-extended at the wider reads: 0xFE in 8 bits becomes 0xFFFE
    // in 16.
    const nd::array i = nd::subtract(make<std::int8_t>({1}, {1, 1}), make<std::int8_t>({3}, {1, 1}));
    EXPECT_EQ(i.raw_u8(0), 0xFEu);
    EXPECT_EQ(i.raw_u16(0), 0xFFFEu);
    EXPECT_EQ(i.raw_u32(0), 0xFFFFFFFEu);
    EXPECT_EQ(i.raw_u64(0), ~std::uint64_t{1});

    const nd::array one =
        nd::multiply(make<base::bfloat16>({base::bfloat16(1.0f), base::bfloat16(1.0f)}, {2}), nd::array(true));
    // Without this the reads below might test an already computed value instead of a kernel.
    ASSERT_EQ(one.flags(), lazy);
    // 0x3F80 is the pattern of 1.0 in bfloat16, the upper half of the float32 pattern 0x3F800000.
    // The 8-bit read below converts the number and yields 1.
    EXPECT_EQ(one.raw_u16(0), 0x3F80u);
    EXPECT_EQ(one.raw_u8(0), 1u);

    const nd::array mixed = nd::add(make<std::uint8_t>({200}, {1}), make<std::int8_t>({-100}, {1}));
    // Neither operand dtype could hold both 200 and -100, so the pair is promoted to int16, where
    // the sum is 100.
    EXPECT_EQ(mixed.dtype(), dtype::int16);
    EXPECT_EQ(mixed.raw_u16(0), 100u);

    // Kernels over ragged operands: every width reads the element that the
    // direct read computes, counted across the rows.
    const nd::array ragged = dynamic_of({make<float>({1.5f, 2.5f}, {2}), make<float>({-3.5f}, {1})});
    const nd::array over_rows[] = {nd::add(ragged, ragged), nd::add(nd::array(1.0f), ragged)};
    const std::vector<float> expected[] = {{3.0f, 5.0f, -7.0f}, {2.5f, 3.5f, -2.5f}};
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Reading through the holder tests the kernel's own raw methods, without anything the
        // array may do first.
        const auto* h = over_rows[k].holder();
        // Elements 0 and 1 are in the first row and element 2 is the sole one of the second, so
        // the last read has to cross the row border.
        for (std::uint64_t e = 0; e < 3; ++e) {
            EXPECT_EQ(h->raw_u32(e), std::bit_cast<std::uint32_t>(expected[k][e]));
            // The cast goes through int32 because converting a negative floating-point value
            // straight to an unsigned type is undefined. -7.0 becomes -7 and then 249.
            EXPECT_EQ(h->raw_u8(e), static_cast<std::uint8_t>(static_cast<std::int32_t>(expected[k][e])));
            EXPECT_EQ(h->raw_u64(e), static_cast<std::uint64_t>(static_cast<std::int64_t>(expected[k][e])));
        }
        EXPECT_EQ(values_of<float>(over_rows[k]), expected[k]);
    }
}

// A ragged operand beside a regular one of the same outer length: each row
// of the ragged one meets the other's element of that row, at every width.
TEST(binary_kernels, ragged_beside_regular_reads_each_row_with_its_own_partner)
{
    const nd::array ragged = dynamic_of({make<float>({1, 2}, {2}), make<float>({3, 4}, {2})});
    // The regular operand has one element per outer row: 10 is added to row 0 and 20 to row 1, so
    // element 2 is 3 + 20 = 23.
    const nd::array k = nd::add(ragged, make<float>({10, 20}, {2}));
    // The values are checked through the holder below, which is meaningful just for a lazy kernel
    // over rows.
    ASSERT_EQ(k.flags(), lazy | dynamic);
    const std::vector<float> expected{11, 12, 23, 24};
    EXPECT_EQ(values_of<float>(k), expected);
    EXPECT_EQ(walked(k), (std::vector<double>{11, 12, 23, 24}));
    for (std::uint64_t e = 0; e < 4; ++e) {
        EXPECT_EQ(k.holder()->raw_u32(e), std::bit_cast<std::uint32_t>(expected[e])) << e;
        // All expected values are positive and below 256, so the direct cast is well defined here.
        EXPECT_EQ(k.holder()->raw_u8(e), static_cast<std::uint8_t>(expected[e])) << e;
    }
}

TEST(binary_kernels, ragged_kernels_evaluate_row_by_row)
{
    const nd::array a = dynamic_of({make<std::int32_t>({1, 2}, {2}), make<std::int32_t>({3, 4}, {2})});
    const nd::array b = dynamic_of({make<std::int32_t>({10, 20}, {2}), make<std::int32_t>({30, 40}, {2})});
    const nd::array sum = nd::add(a, b);
    // The sum is evaluated by visiting its rows, although its holder has no evaluation of the
    // whole, as the direct call below shows.
    EXPECT_EQ(evaluated(sum), (std::vector<double>{11, 22, 33, 44}));
    EXPECT_EQ(walked(sum), (std::vector<double>{11, 22, 33, 44}));
    try {
        static_cast<void>(sum.holder()->eval());
        FAIL() << "no error";
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: eval() method is not implemented for this array.");
    }

    // Only the row pair whose shapes differ is refused.
    const nd::array c = dynamic_of({make<std::int32_t>({1, 2}, {2}), make<std::int32_t>({3}, {1})});
    // Row 0 has two elements on both sides, but row 1 has two against one. Building the sum
    // succeeds because the rows are not compared until they are combined.
    const nd::array mismatched = nd::add(a, c);
    EXPECT_EQ(evaluated(mismatched[0]), (std::vector<double>{2, 4}));
    EXPECT_THROW(static_cast<void>(mismatched[1]), nd::invalid_operation);
    auto it = mismatched.begin();
    EXPECT_NO_THROW(static_cast<void>(*it));
    // Advancing does not compute anything, so the error appears on the dereference and not here.
    ++it;
    EXPECT_THROW(static_cast<void>(*it), nd::invalid_operation);
}

TEST(binary_kernels, remainder_by_zero_throws_only_where_that_element_is_computed)
{
    const nd::array k = nd::mod(make<std::int32_t>({5, 6, 7}, {3}), make<std::int32_t>({2, 0, 4}, {3}));
    // The zero divisor does not prevent the kernel from being built.
    EXPECT_EQ(k.flags(), lazy);
    EXPECT_EQ(k.value<std::int32_t>(0), 1);
    EXPECT_THROW(static_cast<void>(k.value<std::int32_t>(1)), nd::division_by_zero);
    EXPECT_EQ(k.value<std::int32_t>(2), 3);
    // Evaluating everything includes element 1, so the whole call throws, even though its
    // neighbours 5 % 2 = 1 and 7 % 4 = 3 are fine.
    EXPECT_THROW(static_cast<void>(nd::eval(k)), nd::division_by_zero);
    auto it = k.begin();
    EXPECT_EQ((*it).value<std::int32_t>(0), 1);
    ++it;
    EXPECT_THROW(static_cast<void>(*it), nd::division_by_zero);
    // Taking element 2 first leaves the zero divisor out of the computation.
    EXPECT_EQ(nd::eval(k[2]).value<std::int32_t>(0), 3);

    // A scalar zero is accepted too; the error comes with each read, including one at a width that
    // needs a conversion.
    const nd::array by_scalar = nd::mod(make<std::int32_t>({5, 6}, {2}), nd::array(std::int32_t{0}));
    for (std::uint64_t e = 0; e < 2; ++e) {
        EXPECT_THROW(static_cast<void>(by_scalar.raw_u32(e)), nd::division_by_zero);
        EXPECT_THROW(static_cast<void>(by_scalar.raw_u8(e)), nd::division_by_zero);
    }
}

// Global because the kernels take plain functions, which cannot carry state. Tests reset it before
// counting, and it must not be used from several threads.
int kernel_calls = 0;

float counted_float_sum(float a, float b)
{
    ++kernel_calls;
    return a + b;
}

std::int8_t counted_int8_sum(std::int8_t a, std::int8_t b)
{
    ++kernel_calls;
    // Integer promotion makes the sum an int, so it is cut back to 8 bits explicitly.
    return static_cast<std::int8_t>(a + b);
}

TEST(binary_kernels, evaluation_casts_each_operand_to_the_kernel_type)
{
    kernel_calls = 0;
    const nd::array sums =
        nd::make_binary_kernel<float>(make<base::half>({base::half(1.f), base::half(2.f), base::half(3.f)}, {3}),
                                      make<std::uint16_t>({4, 5, 6}, {3}), &counted_float_sum);
    EXPECT_EQ(sums.dtype(), dtype::float32);
    // The operands are half and uint16 but the function takes floats, so both are converted: 1 +
    // 4, 2 + 5 and 3 + 6 give 5, 7 and 9.
    const nd::array e = nd::eval(sums);
    EXPECT_EQ(e.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(e.shape(), (icm::shape{3}));
    EXPECT_EQ(values_of<double>(e), (std::vector<double>{5, 7, 9}));
    // e is still alive, so a second evaluation must return another buffer.
    EXPECT_NE(nd::eval(sums).data().data(), e.data().data());
    // Two evaluations of three elements make 6 calls; reading values from e adds none.
    EXPECT_EQ(kernel_calls, 6); // nothing is cached between evaluations

    // Operands reach an int8 function by the cast rules: 300 wraps to 44,
    // 2.7 and -2.7 truncate.
    const nd::array small = nd::make_binary_kernel<std::int8_t>(make<std::int16_t>({300, -1}, {2}),
                                                                make<double>({2.7, -2.7}, {2}), &counted_int8_sum);
    // 44 + 2 = 46 and -1 + -2 = -3.
    EXPECT_EQ(evaluated(small), (std::vector<double>{46, -3}));

    kernel_calls = 0;
    const nd::array empty = nd::eval(
        nd::make_binary_kernel<float>(make<float>({}, {0, 4}), make<std::int8_t>({}, {0, 4}), &counted_float_sum));
    EXPECT_EQ(empty.dtype(), dtype::float32);
    EXPECT_EQ(empty.shape(), (icm::shape{0, 4}));
    // The function is not called at all for an empty shape, yet dtype and shape are kept.
    EXPECT_EQ(kernel_calls, 0);

    const nd::array text =
        nd::make_binary_kernel<float>(iota_of(dtype::str, {2}), make<float>({1, 2}, {2}), &counted_float_sum);
    // The str operand is accepted when the kernel is built; the failure comes from converting it
    // during evaluation.
    EXPECT_THROW(static_cast<void>(nd::eval(text)), nd::cannot_cast_dtype);
}

TEST(binary_kernels, empty_operands_evaluate_to_empty_arrays_of_the_shape)
{
    const nd::array k = nd::multiply(make<std::int16_t>({}, {0, 3}), make<std::int16_t>({}, {0, 3}));
    const nd::array e = nd::eval(k);
    EXPECT_EQ(e.dtype(), dtype::int16);
    EXPECT_EQ(e.shape(), (icm::shape{0, 3}));
    EXPECT_EQ(e.volume(), 0u);
    // No outer rows means there is nothing to visit, so begin and end coincide.
    EXPECT_TRUE(k.begin() == k.end());
    const nd::array again = nd::eval(e);
    // An array that is already evaluated comes back with the same buffer, not a copy.
    EXPECT_EQ(again.data().data(), e.data().data());
}

TEST(binary_kernels, walks_measure_and_advance_like_the_operands)
{
    const nd::array k = nd::add(iota_of(dtype::float32, {4, 2}), nd::array(1.0f));
    auto first = k.begin();
    const auto last = k.end();
    // Distances count outer rows, 4 here, and not the 8 elements.
    EXPECT_EQ(last - first, 4);
    first += 4;
    EXPECT_TRUE(first == last);
    const nd::array pair = nd::add(iota_of(dtype::int32, {4}), iota_of(dtype::int32, {4}));
    auto p = pair.begin();
    p += 3;
    // Both operands hold 3 at position 3, so the sum is 6.
    EXPECT_EQ((*p).value<std::int32_t>(0), 6);
    EXPECT_EQ(pair.end() - pair.begin(), 4);
}

// One kernel shared by several threads: its holder is never written after
// it is built, so concurrent reads, rows, walks and evaluations all agree.
TEST(binary_kernels, shared_kernel_reads_concurrently)
{
    const nd::array k =
        nd::multiply(nd::add(iota_of(dtype::float32, {64, 8}), iota_of(dtype::int16, {64, 8})), nd::array(2.0f));
    // Computed before the threads start, so they share a fixed reference that none of them writes.
    const std::vector<double> expected = evaluated(k);
    std::vector<std::thread> threads;
    // One counter per thread: each writes to its own element, so no lock is needed, and the
    // assertion can wait until all have finished.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Copying inside the thread also changes the shared use count concurrently.
                const nd::array copy = k;
                if (evaluated(copy) != expected) {
                    ++mismatches[t];
                }
                // A row has 8 elements, so element 3 of row r is at r * 8 + 3 in the flat list;
                // for r = 2 that is 19.
                if (copy[round % 64].value<double>(3) != expected[(round % 64) * 8 + 3]) {
                    ++mismatches[t];
                }
                if (walked(copy) != expected) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        // The counters may be read once all threads are done, and destroying a std::thread that is
        // still joinable would end the program.
        th.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

} // namespace
