// The cell writers on engine vectors, compared with the values written.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/f16.hpp"
#include "duckdb/common/types/value.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/scan/cell_fill.hpp"

namespace {

using duckdb::LogicalType;

// Writes the sample into row 0 of a fresh one-row vector and reads it back through DuckDB's own
// Value, so the expected text is what the engine would show. A NULL cell comes back as the text
// "NULL". An exception from fill_scalar_cell passes through to the caller, which the refusal test
// relies on.
std::string cell(const LogicalType& type, const nd::array& sample)
{
    duckdb::Vector vector(type, 1);
    query_engine::fill_scalar_cell(vector, 0, sample);
    const auto v = vector.GetValue(0);
    return v.IsNull() ? "NULL" : v.ToString();
}

TEST(fill_scalar_cell, converts_between_sample_dtype_and_column_type)
{
    struct scalar_case {
        std::string label;
        LogicalType type;
        nd::array sample;
        std::string expected;
    };
    // Doubles are cut toward zero on their way into integers: -2.9 gives -2, where rounding or
    // flooring would give -3. The value 2^63 is one more than the largest int64, so a detour
    // through a signed integer would turn it negative. Pairs with no conversion, such as float16
    // into VARCHAR or an integer into DATE, give NULL and do not throw.
    const scalar_case cases[] = {
        {"int8 -5 as text", LogicalType::VARCHAR, nd::array(std::int8_t{-5}), "-5"},
        {"bool as text", LogicalType::VARCHAR, nd::array(true), "true"},
        {"float 1.0 as text", LogicalType::VARCHAR, nd::array(1.0), "1"},
        {"float 0.1 shortest form", LogicalType::VARCHAR, nd::array(0.1f), "0.1"},
        {"uint64 max as text", LogicalType::VARCHAR, nd::array(std::uint64_t{18446744073709551615u}),
         "18446744073709551615"},
        {"bool into INTEGER", LogicalType::INTEGER, nd::array(true), "1"},
        {"2.9 into BIGINT", LogicalType::BIGINT, nd::array(2.9), "2"},
        {"-2.9 into BIGINT", LogicalType::BIGINT, nd::array(-2.9), "-2"},
        {"uint64 above 2^63 into DOUBLE", LogicalType::DOUBLE, nd::array(std::uint64_t{1} << 63),
         "9.223372036854776e+18"},
        {"int into BOOLEAN", LogicalType::BOOLEAN, nd::array(std::int32_t{-3}), "true"},
        {"float16 into VARCHAR", LogicalType::VARCHAR, nd::array(base::half(1.5f)), "NULL"},
        {"into DATE", LogicalType::DATE, nd::array(std::int32_t{3}), "NULL"},
        {"into TIMESTAMP", LogicalType::TIMESTAMP, nd::array(std::int64_t{3}), "NULL"},
        {"into DECIMAL", LogicalType::DECIMAL(10, 2), nd::array(std::int64_t{3}), "NULL"},
        {"into UUID", LogicalType::UUID, nd::array(std::int64_t{3}), "NULL"},
        {"null sample", LogicalType::BIGINT, nd::array(), "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cell(c.type, c.sample), c.expected);
    }
}

// A value out of range raises numeric_cell_out_of_range, where a plain narrowing would store a
// wrong number: in eight bits 300 would become 44, and -1 would become 255. The message names both
// the value and the column type.
TEST(fill_scalar_cell, refuses_values_the_integer_type_cannot_hold)
{
    struct refusal_case {
        LogicalType type;
        nd::array sample;
        std::string text;
    };
    // 9.3e18 lies just above the int64 maximum of about 9.22e18, while -9.2e18, checked at the
    // end, lies inside the range. NaN is refused for BOOLEAN as well, although a bare comparison
    // with zero would make it true.
    const refusal_case cases[] = {
        {LogicalType::TINYINT, nd::array(std::int64_t{300}), "value 300 does not fit TINYINT"},
        {LogicalType::TINYINT, nd::array(std::int64_t{-129}), "value -129 does not fit TINYINT"},
        {LogicalType::UTINYINT, nd::array(std::int16_t{-1}), "value -1 does not fit UTINYINT"},
        {LogicalType::INTEGER, nd::array(std::nan("")), "value nan does not fit INTEGER"},
        {LogicalType::BIGINT, nd::array(9.3e18), "value 9.3e+18 does not fit BIGINT"},
        {LogicalType::UBIGINT, nd::array(-1.0), "value -1 does not fit UBIGINT"},
        {LogicalType::BOOLEAN, nd::array(std::nan("")), "value nan does not fit BOOLEAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            cell(c.type, c.sample);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure and goes on,
            // so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const query_engine::numeric_cell_out_of_range& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    // The edges themselves fit.
    EXPECT_EQ(cell(LogicalType::TINYINT, nd::array(std::int64_t{-128})), "-128");
    EXPECT_EQ(cell(LogicalType::UBIGINT, nd::array(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    // This double is a whole number held exactly, so all its digits can be compared.
    EXPECT_EQ(cell(LogicalType::BIGINT, nd::array(-9.2e18)), "-9200000000000000000");
}

// Builds an int32 array holding 1, 2, ... count in the given shape. The count must equal the
// product of the dimensions, as 6 does for {2, 3}. Since no value repeats, a swapped or misplaced
// element shows in the printed text.
nd::array counting(std::int64_t count, icm::shape shape)
{
    icm::vector<std::int32_t> values;
    for (std::int64_t i = 0; i < count; ++i) {
        values.push_back(static_cast<std::int32_t>(i + 1));
    }
    return nd::impl::make_vector_array_with_shape(std::move(values), std::move(shape));
}

TEST(fill_nested_rows, one_list_level_per_dimension_in_row_major_order)
{
    const auto i32 = LogicalType::INTEGER;
    {
        duckdb::Vector v(LogicalType::LIST(LogicalType::LIST(i32)), 2);
        // Row 1 first, so that offsets are not all zero.
        query_engine::fill_matrix_row(v, 1, counting(6, icm::shape{2, 3}), 2, 3);
        // Row 1 has already put two inner lists and six integers into the child vectors that all
        // rows share. This row has to use entries of its own, and row 1 is read back afterwards to
        // show that it was not overwritten.
        query_engine::fill_matrix_row(v, 0, counting(2, icm::shape{1, 2}), 1, 2);
        EXPECT_EQ(v.GetValue(1).ToString(), "[[1, 2, 3], [4, 5, 6]]");
        EXPECT_EQ(v.GetValue(0).ToString(), "[[1, 2]]");
    }
    {
        duckdb::Vector v(LogicalType::LIST(LogicalType::LIST(LogicalType::LIST(i32))), 1);
        // The shape has one dimension for each LIST level of the column: three here, four in the
        // next block.
        query_engine::fill_nested_row(v, 0, counting(8, icm::shape{2, 2, 2}), icm::shape{2, 2, 2});
        EXPECT_EQ(v.GetValue(0).ToString(), "[[[1, 2], [3, 4]], [[5, 6], [7, 8]]]");
    }
    {
        duckdb::Vector v(LogicalType::LIST(LogicalType::LIST(LogicalType::LIST(LogicalType::LIST(i32)))), 1);
        query_engine::fill_nested_row(v, 0, counting(1, icm::shape{1, 1, 1, 1}), icm::shape{1, 1, 1, 1});
        EXPECT_EQ(v.GetValue(0).ToString(), "[[[[1]]]]");
    }
}

TEST(fill_nested_rows, a_sample_of_another_width_than_the_column_is_refused)
{
    duckdb::Vector v(LogicalType::LIST(LogicalType::LIST(LogicalType::FLOAT)), 1);
    // The sample holds doubles and the column's innermost type is FLOAT. Unlike single cells,
    // nested rows are not converted to the column's type, so the mismatch must surface as an error
    // and not as misread bytes.
    const auto sample = nd::impl::make_vector_array_with_shape(icm::vector<double>{1, 2}, icm::shape{1, 2});
    try {
        query_engine::fill_matrix_row(v, 0, sample, 1, 2);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // Looks for the sentence anywhere in the text, since the exception may wrap it in more
        // words.
        EXPECT_NE(std::string(e.what()).find("Expected vector of type DOUBLE, but found vector of type FLOAT"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
