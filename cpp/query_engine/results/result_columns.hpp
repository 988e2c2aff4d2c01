#pragma once

// Collects one result column chunk by chunk. Scalar and text columns are
// read straight from the engine's vectors into one typed array; the other
// kinds go through the engine's boxed values and `convert_value`.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include "duckdb/common/types.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace duckdb {
class Vector;
}

namespace query_engine {

class result_column_builder {
public:
    virtual ~result_column_builder() = default;
    // Room for `rows` rows in all, asked for before the first append when
    // the result's row count is known: the rows then go in without the
    // copies of a growing array.
    virtual void reserve(duckdb::idx_t rows) { static_cast<void>(rows); }
    // Appends rows [0, count) of one chunk's vector.
    virtual void append(duckdb::Vector& vector, duckdb::idx_t count) = 0;
    // Whether any appended row was NULL.
    virtual bool saw_null() const = 0;
    // The rows appended so far.
    virtual std::size_t size() const = 0;
    // Every appended row as one array; NULL rows are null values.
    virtual nd::array finish() = 0;
    // The same rows in the form `finish` gives a column with a NULL row, so
    // that the rows of several builders of one column, some with NULL rows
    // and some without, stack as one column.
    virtual nd::array finish_as_nullable() { return finish(); }
};

// The builder for a column of `type`; the type must be one that
// `convert_column_type` maps.
std::unique_ptr<result_column_builder> make_result_column_builder(const duckdb::LogicalType& type);

// The builder of `make_result_column_builder` when it reads the engine's
// vectors directly (numbers, booleans, temporal types, texts), whose appends
// cannot fail on a value; nullptr for the types read as boxed values.
std::unique_ptr<result_column_builder> make_vector_column_builder(const duckdb::LogicalType& type);

// The rows of `pieces`, finished builders of one column of `type` in row
// order, as one column: numbers stacked without a copy, texts joined into
// one block of bytes (the stored texts of a stack are read row by row).
// Empties `pieces`.
nd::array join_result_pieces(icm::vector<nd::array>& pieces, const duckdb::LogicalType& type);

// `name`, or `name_1`, `name_2`, ... when that is taken; the result joins
// `taken`.
std::string unique_column_name(const std::string& name, std::unordered_set<std::string>& taken);

} // namespace query_engine
