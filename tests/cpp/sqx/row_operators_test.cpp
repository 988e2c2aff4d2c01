/*
 * Applies binary kernels row by row through combine_rows, and the null test through null_rows, to
 * columns in two layouts: dense ones held in a single vector and ragged ones where each row is an
 * array of its own. In the results, r[i] picks a row and value<T>(k) reads element k of it. That
 * read can be the moment an element is computed, so some errors are expected from the call and
 * others from the read. The last argument of combine_rows says that the right operand is one
 * constant for all rows instead of a column with a row for each.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/compile/row_operators.hpp"

namespace {

// Each value becomes one scalar row of a dense column.
template <typename T>
nd::array column_of(std::vector<T> values)
{
    return nd::impl::make_vector_array(icm::vector<T>(values.begin(), values.end()));
}

// Each array becomes one row, so rows may differ in shape, such as a scalar next to a pair. An
// empty list gives a column without rows.
nd::array ragged(std::vector<nd::array> rows)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(rows.begin(), rows.end()));
}

// Reads element 0 of each row, which is the whole row only when the rows are scalars.
std::vector<std::int64_t> as_int64(const nd::array& a)
{
    std::vector<std::int64_t> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i].value<std::int64_t>(0));
    }
    return out;
}

// `a % b` over dense columns and over ragged ones (rows combined one by
// one): a zero divisor in row 0 fails at once, one in row 5 only when row 5
// is read.
TEST(combine_rows, modulo_by_zero_fails_at_once_in_row_0_and_on_read_later)
{
    const std::vector<std::int32_t> a = {7, 8, 9, 10, 11, 12, 13};
    std::vector<std::int32_t> zero_first = {0, 3, 4, 3, 4, 5, 6};
    std::vector<std::int32_t> zero_fifth = {2, 3, 4, 3, 4, 0, 6};
    // Wraps each number as a row of its own, so the same operands also take the row-by-row route.
    const auto as_ragged = [](const std::vector<std::int32_t>& v) {
        std::vector<nd::array> rows;
        for (auto x : v) {
            rows.push_back(nd::array(x));
        }
        return ragged(rows);
    };
    for (bool dense : {true, false}) {
        SCOPED_TRACE(dense ? "dense" : "ragged");
        const auto make = [&](const std::vector<std::int32_t>& v) { return dense ? column_of(v) : as_ragged(v); };
        // No element is read here, so the error has to come from the call itself.
        EXPECT_THROW(sqx::impl::combine_rows(make(a), make(zero_first), nd::mod, false), nd::division_by_zero);

        const nd::array r = sqx::impl::combine_rows(make(a), make(zero_fifth), nd::mod, false);
        ASSERT_EQ(r.size(), 7u);
        // The zero divisor in row 5 must not spoil its neighbours: 7 % 2, 8 % 3, 11 % 4 and 13 % 6
        // still give 1, 2, 3 and 1.
        for (std::uint64_t i : {0u, 1u, 4u, 6u}) {
            EXPECT_EQ(r[i].value<std::int64_t>(0), a[i] % zero_fifth[i]) << i;
        }
        EXPECT_THROW((void)r[5].value<std::int64_t>(0), nd::division_by_zero);
    }
}

TEST(combine_rows, constant_right_operand_broadcasts_to_every_row)
{
    const nd::array sum =
        sqx::impl::combine_rows(column_of<std::int32_t>({1, 2, 3}), nd::array(std::int64_t{10}), nd::add, true);
    EXPECT_EQ(as_int64(sum), (std::vector<std::int64_t>{11, 12, 13}));

    // The second row holds two values, and the constant is added to each of them: {2, 3} becomes
    // {12, 13}.
    const nd::array ragged_sum =
        sqx::impl::combine_rows(ragged({nd::array(std::int32_t{1}), column_of<std::int32_t>({2, 3})}),
                                nd::array(std::int64_t{10}), nd::add, true);
    ASSERT_EQ(ragged_sum.size(), 2u);
    EXPECT_EQ(ragged_sum[0].value<std::int64_t>(0), 11);
    EXPECT_EQ(ragged_sum[1].value<std::int64_t>(1), 13);
}

TEST(combine_rows, one_row_against_a_constant_stays_one_row)
{
    struct case_type {
        const char* name;
        sqx::impl::binary_kernel kernel;
        std::int64_t expected;
    };
    // Both kernels give 1 for 65 and 2: the comparison is true and reads as 1, and 65 % 2 leaves
    // 1.
    const std::vector<case_type> cases = {
        {"a comparison", nd::greater_equal, 1},
        {"an arithmetic operator", nd::mod, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both operands hold a single element here, so the shapes alone do not tell which one is
        // the column; the result must keep its row axis and not collapse to a scalar.
        const nd::array r =
            sqx::impl::combine_rows(column_of<std::int64_t>({65}), nd::array(std::int64_t{2}), c.kernel, true);
        ASSERT_EQ(r.ndim(), 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].value<std::int64_t>(0), c.expected);
    }
}

TEST(combine_rows, array_rows_compare_elementwise_per_row)
{
    // Rows of shape [4] against a scalar per row: each result row is a bool
    // array of shape [4].
    const nd::array rows = ragged({column_of<std::int32_t>({3, 1, 3, 0}), column_of<std::int32_t>({0, 0, 0, 3})});
    // The 3 is repeated once per row because the operand is passed as a column, with the constant
    // flag off.
    const nd::array threes = ragged({nd::array(std::int64_t{3}), nd::array(std::int64_t{3})});
    const nd::array r = sqx::impl::combine_rows(rows, threes, nd::equal, false);
    // One axis for the rows and one for the elements within a row.
    EXPECT_EQ(r.ndim(), 2);
    EXPECT_TRUE(r.is_dynamic());
    EXPECT_EQ(r.dtype(), nd::dtype::boolean);
    // Row 0 compares {3, 1, 3, 0} with 3 and gives true, false, true, false; in row 1 just the
    // last element matches.
    ASSERT_EQ(r[0].shape(), icm::shape({4}));
    EXPECT_TRUE(r[0].value<bool>(0));
    EXPECT_FALSE(r[0].value<bool>(1));
    EXPECT_TRUE(r[1].value<bool>(3));
}

TEST(combine_rows, no_rows_gives_an_empty_array_of_unknown_dtype)
{
    // With no row to look at there is no element type to derive, so the dtype stays unknown and no
    // error is raised.
    const nd::array r = sqx::impl::combine_rows(ragged({}), ragged({}), nd::add, false);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.dtype(), nd::dtype::unknown);
}

TEST(null_rows, missing_values_and_empty_rows_are_null)
{
    // Null means that a row has no elements: the none array and the empty row count as null, while
    // a stored 0 is a value like any other.
    const nd::array values = ragged({nd::impl::make_none_array(0, nd::dtype::int32), column_of<std::int32_t>({}),
                                     column_of<std::int32_t>({1, 2}), nd::array(std::int32_t{0})});
    const nd::array r = sqx::impl::null_rows(values);
    ASSERT_EQ(r.size(), 4u);
    const std::vector<bool> expected = {true, true, false, false};
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].value<bool>(0), expected[i]) << i;
    }
    EXPECT_EQ(r.dtype(), nd::dtype::boolean);

    // Each row of a dense column holds a value, so none is null, not even the 0.
    const nd::array dense = sqx::impl::null_rows(column_of<std::int32_t>({0, 5}));
    EXPECT_FALSE(dense[0].value<bool>(0));
    EXPECT_FALSE(dense[1].value<bool>(0));
}

} // namespace
