#pragma once

// Collects one result column chunk by chunk. Scalar and text columns are
// read straight from the engine's vectors into one typed array; the other
// kinds go through the engine's boxed values and `convert_value`.

#include <memory>
#include <string>
#include <unordered_set>

#include "duckdb/common/types.hpp"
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
    // Every appended row as one array; NULL rows are null values.
    virtual nd::array finish() = 0;
};

// The builder for a column of `type`; the type must be one that
// `convert_column_type` maps.
std::unique_ptr<result_column_builder> make_result_column_builder(const duckdb::LogicalType& type);

// `name`, or `name_1`, `name_2`, ... when that is taken; the result joins
// `taken`.
std::string unique_column_name(const std::string& name, std::unordered_set<std::string>& taken);

} // namespace query_engine
