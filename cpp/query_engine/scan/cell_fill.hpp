#pragma once

#include <cstdint>

#include "base/exception.hpp"
#include "duckdb/common/types/vector.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

// The writers that turn one sample into one cell of an engine vector. They run
// on the scan's worker thread and write only into that worker's chunk.

namespace query_engine {

// A value the target integer column cannot hold, or NaN/infinity into an
// integer or boolean column: "value <v> does not fit <TYPE>". The scan adds
// the column and the row.
BASE_EXCEPTION_TEXT(numeric_cell_out_of_range, base::exception, "value {} does not fit {}", std::string_view,
                    std::string_view);

// One numeric sample as the cell store receives it: the value converted
// toward zero and as a double, and what it was read from, so that a range
// check never wraps (300 into TINYINT is an error, not 44).
struct numeric_cell {
    enum class origin : std::uint8_t { signed_integer, unsigned_integer, floating };
    std::int64_t integer = 0;
    double real = 0;
    origin from = origin::signed_integer;
};

// Writes into a BOOLEAN, integer, FLOAT or DOUBLE vector; false (nothing
// written) for any other type. Throws numeric_cell_out_of_range as above.
bool store_numeric_cell(duckdb::Vector& vector, duckdb::idx_t row, const numeric_cell& value);

// A scalar sample into a flat non-list vector: NULL for a null sample; into
// VARCHAR and BLOB its bytes (texts, objects, bytes) or its "{}" text
// (numbers; half floats and int128 give NULL); into other types through
// store_numeric_cell (non-numeric samples, or a type the store declines, give
// NULL). nd::unknown_dtype for dtype unknown.
void fill_scalar_cell(duckdb::Vector& vector, duckdb::idx_t row, const nd::array& sample);

// A rows x cols sample as one row of a LIST(LIST(T)) vector.
void fill_matrix_row(duckdb::Vector& vector, duckdb::idx_t row, const nd::array& sample, std::int64_t rows,
                     std::int64_t cols);

// A sample of three or more dimensions as one row of lists nested once per
// dimension, outermost first.
void fill_nested_row(duckdb::Vector& vector, duckdb::idx_t row, const nd::array& sample, const icm::shape& shape);

// Writes element (i, j) of the rows x cols sample at inner_offset + i * cols +
// j of `inner`, entry middle_offset + i of `middle` as (inner_offset + i *
// cols, cols), and entry outer_row of `outer` as (middle_offset, rows). Both
// list sizes are already reserved and raised by the caller.
void copy_matrix_elements(const nd::array& sample, duckdb::Vector& middle, duckdb::Vector& inner,
                          duckdb::idx_t middle_offset, duckdb::idx_t inner_offset, std::int64_t rows, std::int64_t cols,
                          duckdb::Vector& outer, duckdb::idx_t outer_row);

// The first `count` elements of `sample` (row-major) into `child` from
// `offset`. Fixed-width values are copied as one block; the child's
// physical type must be the sample dtype's ("Expected vector of type ...").
// A null element of a text list is nd::invalid_operation "Null array".
void append_list_elements(const nd::array& sample, duckdb::Vector& child, duckdb::idx_t offset, duckdb::idx_t count);

// A null sample: no value at all, or the stored null of a nullable column.
bool is_null_sample(const nd::array& a) noexcept;

// The engine's physical type that holds values of a dtype; INVALID for str,
// object, bytes and unknown (they have no fixed width).
duckdb::PhysicalType fixed_physical_type(nd::dtype d) noexcept;

// Raises the engine's internal error "Expected vector of type %s, but found
// vector of type %s" unless the vector's physical type is `expected`.
void expect_physical_type(const duckdb::Vector& vector, duckdb::PhysicalType expected);

} // namespace query_engine
