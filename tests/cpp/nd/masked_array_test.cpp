// Numbers with missing rows kept as their values and one flag per row,
// against the rows written: each row read as an array, the header a list
// of such rows has, evaluation, and the refusals.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/masked_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

template <typename T>
nd::array dense_of(const std::vector<T>& values)
{
    icm::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const T value = values[i];
        std::memcpy(bytes.data() + i * sizeof(T), &value, sizeof(T));
    }
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype_of_v<T>);
}

// Rows as written: a value, or nothing for a missing row. The placeholder
// under a missing row is a value that must never be read back.
template <typename T>
nd::array masked_of(const std::vector<std::optional<T>>& rows, T placeholder, nd::dtype missing_dtype)
{
    std::vector<T> values;
    icm::vector<std::uint8_t> missing;
    for (const auto& row : rows) {
        values.push_back(row.value_or(placeholder));
        missing.push_back(row ? 0 : 1);
    }
    return nd::make_masked_array(dense_of(values), std::move(missing), missing_dtype);
}

template <typename T>
void expect_rows(const nd::array& a, const std::vector<std::optional<T>>& rows, nd::dtype missing_dtype)
{
    ASSERT_EQ(a.ndim(), 1);
    EXPECT_TRUE(a.is_dynamic());
    ASSERT_EQ(a.shape()[0], static_cast<std::int64_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const nd::array row = a[i];
        EXPECT_EQ(row.ndim(), 0);
        if (!rows[i]) {
            EXPECT_TRUE(row.is_null_value());
            EXPECT_EQ(row.dtype(), missing_dtype);
            continue;
        }
        EXPECT_FALSE(row.is_null_value());
        EXPECT_EQ(row.dtype(), nd::dtype_of_v<T>);
        EXPECT_EQ(row.value<T>(0), *rows[i]);
    }
}

TEST(masked_array, every_row_reads_as_the_value_or_missing_value_written)
{
    const std::vector<std::optional<std::int64_t>> longs = {std::nullopt, 7, -9000000000LL, std::nullopt, 0, 42};
    const nd::array a = masked_of<std::int64_t>(longs, 99, nd::dtype::int64);
    EXPECT_EQ(a.dtype(), nd::dtype::int64);
    expect_rows(a, longs, nd::dtype::int64);

    const std::vector<std::optional<std::int32_t>> ints = {1, std::nullopt, -3};
    expect_rows(masked_of<std::int32_t>(ints, 5, nd::dtype::int32), ints, nd::dtype::int32);

    const std::vector<std::optional<double>> doubles = {0.25, -1e300, std::nullopt};
    expect_rows(masked_of<double>(doubles, 8.0, nd::dtype::float64), doubles, nd::dtype::float64);

    const std::vector<std::optional<bool>> bools = {true, std::nullopt, false, true};
    expect_rows(masked_of<bool>(bools, true, nd::dtype::boolean), bools, nd::dtype::boolean);
}

TEST(masked_array, a_column_of_missing_rows_takes_the_missing_dtype)
{
    // A list of such rows takes the dtype of its first present row, else of
    // its first row: with every row missing, the missing rows' dtype.
    const std::vector<std::optional<std::int64_t>> rows(5, std::nullopt);
    const nd::array a = masked_of<std::int64_t>(rows, 1, nd::dtype::float64);
    EXPECT_EQ(a.dtype(), nd::dtype::float64);
    expect_rows(a, rows, nd::dtype::float64);
}

TEST(masked_array, no_flags_or_no_set_flag_marks_no_row)
{
    const std::vector<std::optional<std::int32_t>> rows = {4, 5, 6};
    for (auto missing : {icm::vector<std::uint8_t>(), icm::vector<std::uint8_t>(3, 0)}) {
        const nd::array a =
            nd::make_masked_array(dense_of<std::int32_t>({4, 5, 6}), std::move(missing), nd::dtype::int32);
        expect_rows(a, rows, nd::dtype::int32);
        // Without a missing row it evaluates to the values.
        const nd::array dense = nd::eval(a);
        ASSERT_TRUE(dense.is_contiguous());
        EXPECT_EQ(dense.value<std::int32_t>(2), 6);
    }
}

TEST(masked_array, a_missing_row_keeps_the_rows_from_evaluating_to_one_dense_array)
{
    const nd::array a = masked_of<std::int64_t>({1, std::nullopt, 3}, 0, nd::dtype::int64);
    EXPECT_THROW(nd::eval(a), nd::invalid_dynamic_eval);
    // A range of rows reads through the rows it covers.
    const nd::array tail = nd::range(a, 1, 3);
    EXPECT_TRUE(tail[0].is_null_value());
    EXPECT_EQ(tail[1].value<std::int64_t>(0), 3);
}

TEST(masked_array, values_and_flags_are_found_again_only_behind_this_kind)
{
    const nd::array values = dense_of<std::int64_t>({1, 2});
    const nd::array a = nd::make_masked_array(values, icm::vector<std::uint8_t>{0, 1}, nd::dtype::int64);
    const auto* parts = nd::masked_parts_of(a);
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(parts->values.data().data(), values.data().data());
    EXPECT_EQ(parts->missing.size(), 2U);
    EXPECT_EQ(nd::masked_parts_of(values), nullptr);
    EXPECT_EQ(nd::masked_parts_of(nd::array()), nullptr);
}

TEST(masked_array, pieces_with_and_without_missing_rows_join_into_one)
{
    // Pieces of a read of several chunks: a chunk without a missing row
    // reads as dense numbers.
    const std::vector<nd::array> pieces = {
        dense_of<std::int64_t>({1, 2}),
        masked_of<std::int64_t>({std::nullopt, 4, std::nullopt}, 0, nd::dtype::int64),
        dense_of<std::int64_t>({6}),
    };
    const auto joined = nd::join_masked(pieces);
    ASSERT_TRUE(joined.has_value());
    ASSERT_NE(nd::masked_parts_of(*joined), nullptr);
    expect_rows<std::int64_t>(*joined, {1, 2, std::nullopt, 4, std::nullopt, 6}, nd::dtype::int64);

    // The same pieces stacked are found again behind the stack.
    icm::vector<nd::array> list(pieces.begin(), pieces.end());
    const nd::array stacked = nd::stack(std::move(list));
    const auto behind = nd::impl::pieces_of_dynamic_stack(stacked);
    ASSERT_TRUE(behind.has_value());
    ASSERT_EQ(behind->pieces.size(), 3U);
    expect_rows<std::int64_t>(*nd::join_masked(behind->pieces), {1, 2, std::nullopt, 4, std::nullopt, 6},
                              nd::dtype::int64);
}

TEST(masked_array, pieces_of_another_form_or_dtype_do_not_join)
{
    const nd::array masked = masked_of<std::int64_t>({std::nullopt, 4}, 0, nd::dtype::int64);
    const std::vector<std::vector<nd::array>> cases = {
        {},
        {dense_of<std::int64_t>({1, 2})},
        {masked, dense_of<std::int32_t>({1})},
        {masked, masked_of<std::int64_t>({std::nullopt}, 0, nd::dtype::float64)},
        {masked, nd::array(std::int64_t{3})},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(nd::join_masked(cases[k]).has_value());
    }
}

TEST(masked_array, refuses_values_it_cannot_hold_and_rows_past_the_end)
{
    EXPECT_THROW(nd::make_masked_array(dense_of<std::int64_t>({1, 2}), icm::vector<std::uint8_t>{0}, nd::dtype::int64),
                 nd::invalid_operation);
    EXPECT_THROW(nd::make_masked_array(nd::array(std::int64_t{3}), {}, nd::dtype::int64), nd::invalid_operation);
    const nd::array a = masked_of<std::int64_t>({1, std::nullopt}, 0, nd::dtype::int64);
    EXPECT_THROW(a[2], nd::index_out_of_bounds);
}

} // namespace
