// The iterators of the lazy kernels: lock-step walking of the operands, the
// elements each kind of kernel yields, and who owns what an iterator holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/comparison_ops.hpp"
#include "nd/kernels/kernel_iterator.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::testing::dynamic_of;
using nd::testing::iota;
using nd::testing::make;

// Elements made by unary kernels carry exactly these two bits, so a contiguous or null bit taken
// over from the source would show as a mismatch.
constexpr std::uint8_t lazy_flags = nd::array::flag_lazy | nd::array::flag_lazy_copy;

// Reads index 0 of each element, so it suits walks that yield one number per step. Stopping by
// equality instead of by a count means that a step which fails to move would loop here.
std::vector<double> walk(const nd::array& a)
{
    std::vector<double> out;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        out.push_back((*it).value<double>(0));
    }
    return out;
}

// ---- the adaptor ---------------------------------------------------------

TEST(kernel_iterator, two_operand_walk_moves_both_operands_and_back)
{
    // The differences 5-2, 7-3, 9-4 and 11-5 rise by one per step. If only the left operand moved,
    // the second would be 7-2 = 5 and not 4, so the numbers show that both cursors advance.
    const auto k = nd::subtract(make<float>({5, 7, 9, 11}, {4}), make<float>({2, 3, 4, 5}, {4}));
    auto it = k.begin();
    const struct {
        int steps;
        float expected;
    } cases[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        auto at = k.begin();
        for (int s = 0; s < c.steps; ++s) {
            ++at;
        }
        EXPECT_EQ((*at).value<float>(0), c.expected);
        for (int s = 0; s < c.steps; ++s) {
            --at;
        }
        // Walking back must restore the right operand as well as the left, which is why the value
        // is read again after the positions compare equal.
        EXPECT_TRUE(at == it);
        EXPECT_EQ((*at).value<float>(0), 3.0f);
    }
}

TEST(kernel_iterator, distance_follows_the_left_operand_and_steps_keep_their_sign)
{
    const auto k = nd::add(iota<std::int32_t>({6}), iota<std::int32_t>({6}, 10));
    const auto begin = k.begin();
    const auto end = k.end();
    // Both operands have six rows, yet the distance is 6 and not 12: the cursors move together,
    // and one of them is measured.
    EXPECT_EQ(end - begin, 6);
    EXPECT_EQ(begin - end, -6);

    auto it = k.begin();
    it += 4;
    it += 0;
    EXPECT_EQ(it - begin, 4);
    it -= 0;
    EXPECT_EQ(it - begin, 4);
    // Negative steps turn the direction round: 4 + (-3) leaves position 1, then 1 - (-2) gives 3.
    // There the operands hold 3 and 13, so the value shows that both took the same signed steps.
    it += -3;
    EXPECT_EQ(it - begin, 1);
    it -= -2;
    EXPECT_EQ(it - begin, 3);
    EXPECT_EQ((*it).value<std::int32_t>(0), 3 + 13);
}

// A span cursor over `a`, `steps` rows in.
nd::iterator strided_at(const nd::array& a, std::int64_t steps)
{
    auto it = a.begin();
    it += steps;
    return it;
}

TEST(kernel_iterator, equality_compares_the_right_pair_only_when_the_left_pair_is_equal)
{
    const auto values = iota<std::int32_t>({4});
    // over_arrays is given a bare pointer into this vector, so the vector must outlive the
    // iterators built on it.
    const std::vector<nd::array> rows = {nd::array(1), nd::array(2)};
    const auto pick_left = [](nd::array l, nd::array) { return l; };
    using pair_walk = nd::impl::chained_iterator<decltype(pick_left), nd::iterator, nd::iterator>;

    // Left iterators differ, right iterators are of different kinds: unequal
    // without looking at the right pair.
    const pair_walk a(pick_left, strided_at(values, 0), strided_at(values, 0));
    // The right side is a cursor over separate arrays, while the one in the walk above goes over
    // the values of a single array. Comparing those two kinds throws, so a comparison that returns
    // normally proves the right pair was skipped.
    const pair_walk b(pick_left, strided_at(values, 1), nd::iterator::over_arrays(rows.data()));
    EXPECT_FALSE(a == b);
    // Equal left iterators: the right pair is compared and its kinds clash.
    const pair_walk c(pick_left, strided_at(values, 0), nd::iterator::over_arrays(rows.data()));
    EXPECT_THROW((void)(a == c), std::bad_variant_access);
    // Distance never looks at the right pair.
    EXPECT_EQ(b - c, 1);
}

TEST(kernel_iterator, an_empty_inner_iterator_stays_empty_and_hands_over_a_null_array)
{
    // Reporting the dtype as a number makes visible what the walk passed in: an array without a
    // value has dtype::unknown.
    const auto dtype_of_element = [](nd::array e) { return nd::array(static_cast<std::int32_t>(e.dtype())); };
    using walk_one = nd::impl::chained_iterator<decltype(dtype_of_element), nd::iterator>;
    walk_one empty(dtype_of_element, nd::iterator());
    ++empty;
    empty += 5;
    --empty;
    EXPECT_EQ((*empty).value<std::int32_t>(0), static_cast<std::int32_t>(nd::dtype::unknown));
    // Two empty walks are zero steps apart but do not compare equal, so a loop that waits for
    // equality with the end would not stop on them.
    const walk_one other(dtype_of_element, nd::iterator());
    EXPECT_FALSE(empty == other);
    EXPECT_EQ(empty - other, 0);
}

TEST(kernel_iterator, nested_kernels_step_the_innermost_operand)
{
    // cast(negate(a)): each step of the outer walk steps a's cursor once.
    const auto a = iota<std::int16_t>({5});
    // Subtracting from zero negates the row values 0 to 4, and the cast wraps that kernel in
    // another. Two outer steps must land on a's value 2, giving -2; a step lost or doubled at
    // either level would give a different number.
    const auto k = nd::cast(nd::subtract(nd::array(std::int16_t{0}), a), nd::dtype::float64);
    EXPECT_EQ(walk(k), (std::vector<double>{0, -1, -2, -3, -4}));
    auto it = k.begin();
    ++it;
    ++it;
    EXPECT_EQ(nd::eval(*it).value<double>(0), -2.0);
}

// A kind without an iterator of its own, large enough to be shared, so that
// its use count shows who holds it.
struct unwalkable {
    nd::array inner;
    // Pushes the size past what an array stores inline. Removing it could bring the holder inline,
    // where there is no shared use count to watch; the assertion on the storage mode in the test
    // guards that.
    std::uint64_t padding[4] = {};

    // The shape and both ways of reading are forwarded to inner, so the values are those of an
    // ordinary array and only the missing iterator sets this kind apart.
    icm::shape shape() const { return inner.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return inner.raw<U>(i);
    }
    nd::array subscript(std::uint64_t i) const { return inner[i]; }
};

TEST(kernel_iterator, iterators_and_their_elements_own_operands_without_iterators)
{
    const struct {
        const char* name;
        nd::array (*make_kernel)(nd::array);
    } kinds[] = {
        {"unary", [](nd::array o) { return nd::cast(std::move(o), nd::dtype::float64); }},
        {"two arrays",
         [](nd::array o) {
             return nd::add(std::move(o), make<float>({1, 1, 1}, {3}));
         }},
        {"array and scalar", [](nd::array o) { return nd::multiply(std::move(o), nd::array(2.0f)); }},
        {"comparison", [](nd::array o) { return nd::greater(std::move(o), nd::array(1.5f)); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto operand = nd::array::make_holder<unwalkable>(1, nd::dtype::float32, 0, make<float>({1, 2, 3}, {3}));
        ASSERT_EQ(operand.mode(), nd::array::storage_mode::shared_holder);
        // Passing the operand by value leaves the local handle in place, so its use count can
        // still be read after the kernel has taken its own reference.
        auto k = kind.make_kernel(operand);
        // Counted after the kernel exists, so the rise of two below belongs to the begin and end
        // walks alone.
        const long before = operand.use_count();
        auto it = k.begin();
        auto end = k.end();
        // Each walk holds the operand itself, not the kernel's address of it.
        EXPECT_EQ(operand.use_count(), before + 2);
        ++it;
        // Counted again after the step so that the next comparison isolates one change: clearing k
        // must give back exactly the kernel's one reference.
        const long held = operand.use_count();
        // Releasing the kernel leaves the walk and its elements valid: they
        // keep the operand themselves.
        k = nd::array();
        EXPECT_EQ(operand.use_count(), held - 1);
        const nd::array element = *it;
        const nd::array evaluated = nd::eval(element);
        // Drops the test's own handle. From here the operand is kept by the two walks and by the
        // element, and the distance must still be 2, since one of the three steps has been taken.
        operand = nd::array();
        EXPECT_EQ(end - it, 2);
        // The second row holds 2, which gives 2 when cast, 2 + 1 = 3, 2 * 2 = 4, and true for 2 >
        // 1.5. All are nonzero, so one check serves the four kernels.
        EXPECT_NE(evaluated.value<double>(0), 0.0);
    }
}

// ---- elements of unary kernels ------------------------------------------

TEST(kernel_iterator, unary_elements_are_lazy_kernels_of_the_target_dtype)
{
    const struct {
        const char* name;
        nd::array operand;
        // These describe a single yielded row and not the kernel: one dimension fewer than the
        // operand, with the dynamic bit set only where the row itself is ragged.
        std::uint8_t element_ndim;
        std::uint8_t element_flags;
    } cases[] = {
        {"rows of a vector are 0-d", iota<std::int32_t>({3}), 0, lazy_flags},
        {"rows of a (2, 3, 4) array are (3, 4)", iota<std::int32_t>({2, 3, 4}), 2, lazy_flags},
        {"static rows of a ragged array are static", dynamic_of({iota<std::int32_t>({2}), iota<std::int32_t>({3})}), 1,
         lazy_flags},
        {"ragged rows keep the dynamic bit",
         dynamic_of(
             {dynamic_of({iota<std::int32_t>({2}), iota<std::int32_t>({3})}), dynamic_of({iota<std::int32_t>({1})})}),
         2, lazy_flags | nd::array::flag_dynamic_shape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = nd::cast(c.operand, nd::dtype::float64);
        std::uint64_t row = 0;
        for (auto it = k.begin(), end = k.end(); !(it == end); ++it, ++row) {
            const nd::array e = *it;
            EXPECT_EQ(e.dtype(), nd::dtype::float64);
            EXPECT_EQ(e.ndim(), c.element_ndim);
            EXPECT_EQ(e.flags(), c.element_flags);
            EXPECT_EQ(e.mode(), nd::array::storage_mode::shared_holder);
            // The element and the kernel's row agree in header and values.
            const nd::array sub = k[row];
            // A row can be reached by walking or by indexing, and both ways must give the same
            // header, or code that switches between them would change its result.
            EXPECT_EQ(sub.flags(), e.flags());
            EXPECT_EQ(sub.ndim(), e.ndim());
            // Static rows are compared after evaluation, while ragged ones are read value by value
            // through values_of.
            if (!e.is_dynamic()) {
                EXPECT_EQ(nd::testing::evaluated_values<double>(e), nd::testing::evaluated_values<double>(sub));
            } else {
                EXPECT_EQ(nd::testing::values_of<double>(e), nd::testing::values_of<double>(sub));
            }
        }
        // Guards the loop above: a walk that ended early would otherwise pass after checking too
        // few rows.
        EXPECT_EQ(row, c.operand.size());
    }
}

TEST(kernel_iterator, unary_element_of_an_inline_scalar_drops_its_contiguous_bit)
{
    const std::vector<nd::array> rows = {nd::array(std::int8_t{-3}), nd::array(std::int8_t{4})};
    const auto converter = nd::impl::unary_kernel_expression<std::int8_t, bool>::converter(
        &nd::impl::unary_kernel_expression<std::int8_t, bool>::converted);
    // The source is an inline scalar and contiguous, while the result is a pending conversion
    // without that bit. Reading it as bool gives true because -3 is nonzero.
    const nd::array e = converter(rows[0]);
    EXPECT_EQ(e.flags(), lazy_flags);
    EXPECT_EQ(e.dtype(), nd::dtype::boolean);
    EXPECT_TRUE(e.value<bool>(0));
    // Two conversions of one element are two arrays.
    const nd::array again = converter(rows[0]);
    // Each conversion makes a holder of its own, so a later element can't overwrite one that a
    // caller still keeps.
    EXPECT_NE(e.holder(), again.holder());
}

// ---- elements of scalar-operand kernels -----------------------------------

TEST(kernel_iterator, scalar_kernel_elements_put_the_scalar_on_its_side)
{
    // Subtraction is used because the order of its operands shows: 5 - 2 is 3 but 2 - 5 is -3.
    // With addition, swapped sides would go unnoticed.
    const auto a = make<float>({5, 7}, {2});
    const auto two = nd::array(2.0f);
    const struct {
        const char* name;
        nd::array kernel;
        std::vector<double> expected;
    } cases[] = {
        {"scalar on the right", nd::subtract(a, two), {3, 5}},
        {"scalar on the left", nd::subtract(two, a), {-3, -5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The iterator is declared in the loop's initializer, so it lives through all the passes
        // and is advanced by hand, while the loop itself runs over the expected values.
        for (auto it = c.kernel.begin(); const double v : c.expected) {
            const nd::array e = *it;
            EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_value);
            EXPECT_EQ(e.dtype(), nd::dtype::float32);
            EXPECT_EQ(e.ndim(), 0);
            EXPECT_EQ(e.value<double>(0), v);
            // A second dereference gives an equal value: the scalar is intact.
            EXPECT_EQ((*it).value<double>(0), v);
            ++it;
        }
    }
    EXPECT_EQ(two.value<float>(0), 2.0f);
}

TEST(kernel_iterator, scalar_kernel_elements_follow_the_rows)
{
    const struct {
        const char* name;
        nd::array operand;
        // Whether a row stays lazy depends on its element count and on its being static: a static
        // row with one element is computed at once and becomes 0-d, even though its shape was {1}.
        // A ragged row stays a kernel even when it holds a single number.
        bool element_lazy;
        std::uint8_t element_ndim;
    } cases[] = {
        {"rows of three elements are kernels", iota<std::int32_t>({2, 3}), true, 1},
        {"rows of one element are computed", iota<std::int32_t>({4, 1}), false, 0},
        {"a static row of one element of a ragged array is computed",
         dynamic_of({iota<std::int32_t>({1}), iota<std::int32_t>({1}, 5)}), false, 0},
        {"a ragged row of one element stays lazy",
         dynamic_of({dynamic_of({iota<std::int32_t>({1})}), dynamic_of({iota<std::int32_t>({1})})}), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = nd::less(c.operand, nd::array(std::int32_t{2}));
        // Collects the values of the rows in order, so that lazy and computed rows alike are
        // checked against reading the whole kernel directly.
        std::vector<bool> flat;
        for (auto it = k.begin(), end = k.end(); !(it == end); ++it) {
            const nd::array e = *it;
            EXPECT_EQ(e.dtype(), nd::dtype::boolean);
            EXPECT_EQ(e.ndim(), c.element_ndim);
            EXPECT_EQ(e.is_lazy(), c.element_lazy);
            for (const bool v : nd::testing::values_of<bool>(e)) {
                flat.push_back(v);
            }
        }
        EXPECT_EQ(flat, nd::testing::values_of<bool>(k));
    }
}

TEST(kernel_iterator, a_bool_scalar_payload_is_one_byte_whatever_the_compared_type)
{
    const auto k = nd::less(make<std::int32_t>({1, 5}, {2}), nd::array(std::int32_t{3}));
    const nd::array first = *k.begin();
    EXPECT_EQ(first.dtype(), nd::dtype::boolean);
    // The compared values are int32, but the payload has the size of the bool result: one byte and
    // not four.
    EXPECT_EQ(first.data().size(), 1u);
    EXPECT_TRUE(first.value<bool>(0));
}

// ---- elements of two-operand kernels --------------------------------------

TEST(kernel_iterator, two_operand_rows_are_kernels_and_last_level_elements_are_computed)
{
    // Adding int32 to double gives float64 at both levels. Walking the outer kernel yields a lazy
    // row of three, and walking that row yields numbers, the first being 0 + 10.
    const auto k = nd::add(iota<std::int32_t>({2, 3}), iota<double>({2, 3}, 10));
    const nd::array row = *k.begin();
    EXPECT_TRUE(row.is_lazy());
    EXPECT_EQ(row.ndim(), 1);
    EXPECT_EQ(row.dtype(), nd::dtype::float64);
    const nd::array first = *row.begin();
    EXPECT_EQ(first.mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(first.value<double>(0), 10.0);
    EXPECT_EQ(nd::testing::walked_values<double>(k), nd::testing::evaluated_values<double>(k));
}

TEST(kernel_iterator, ragged_rows_of_different_shapes_fail_only_when_dereferenced)
{
    // The outer lengths agree and the first rows match, so building the kernel and taking its
    // first element both succeed. The second rows have lengths 3 and 2, and that clash appears
    // when they are combined; stepping onto them does not throw.
    const auto l = dynamic_of({iota<float>({2}), iota<float>({3})});
    const auto r = dynamic_of({iota<float>({2}), iota<float>({2})});
    const auto k = nd::add(l, r);
    auto it = k.begin();
    EXPECT_TRUE((*it).is_lazy());
    ++it;
    try {
        (void)*it;
        FAIL() << "rows of different shapes were combined";
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(std::string(e.what()).find("Can't apply operation on arrays with different shapes."),
                  std::string::npos);
    }
    // The failed dereference left the walk where it was.
    ++it;
    // With two rows, one step past the failing row must reach the end, so the caller can skip a
    // bad row and carry on.
    EXPECT_TRUE(it == k.end());
}

TEST(kernel_iterator, a_null_element_gives_the_rule_of_its_kernel)
{
    // Rows: [1, 2] and a null row; the scalar 1 stands on either side.
    const auto rows = dynamic_of({make<std::int32_t>({1, 2}, {2}), nd::impl::make_none_array(1, nd::dtype::int32)});
    const auto one = nd::array(std::int32_t{1});
    const struct {
        const char* name;
        nd::array kernel;
        bool null_result;
        // The missing result still carries the dtype that the kernel gives for present values:
        // bool for a comparison of int32 values, int32 for their sum.
        nd::dtype dtype;
    } cases[] = {
        // A comparison with a missing value is missing, on either side, and
        // a missing bool whichever side was missing.
        {"null left of a comparison", nd::equal(rows, one), true, nd::dtype::boolean},
        {"null right of a comparison", nd::equal(one, rows), true, nd::dtype::boolean},
        // So is arithmetic with a missing value, on either side.
        {"null left of arithmetic", nd::add(rows, one), true, nd::dtype::int32},
        {"null right of arithmetic", nd::add(one, rows), true, nd::dtype::int32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row holds real values; one step moves to the null row, which is the one under
        // test.
        auto it = c.kernel.begin();
        ++it;
        const nd::array e = *it;
        EXPECT_EQ(e.is_null_value(), c.null_result);
        EXPECT_EQ(e.dtype(), c.dtype);
    }
}

} // namespace
