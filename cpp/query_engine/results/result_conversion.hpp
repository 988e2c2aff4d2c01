#pragma once

// The engine's materialised result as this system's columns and values.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"
#include "duckdb/common/types/value.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace duckdb {
class QueryResult;
}

namespace query_engine {

class result_column_builder;

// The result of one query, copied out of the engine; shared by the steps
// that assemble the result dataset and only read there.
struct materialized_columns {
    // The result's column names in result order. A name the result repeats
    // is made unique as the engine does for a table (`a`, `a_1`, ...), so
    // that every column reaches the dataset.
    icm::vector<std::string> names;
    // One column type per name; a column that holds a NULL takes the
    // nullable kind of its type.
    icm::vector<morvenic_core::type> types;
    // One array per column name holding every row; empty without rows.
    std::map<std::string, nd::array> columns;
    std::int64_t row_count = 0;
};

// The column type of a result column of this engine type: a generic scalar
// for numbers, booleans and temporal types, text for CHAR, VARCHAR and UUID,
// dict for JSON, a generic array of any shape for BLOB and lists (of any
// depth). duckdb::NotImplementedException "Unsupported DuckDB type: <name>"
// for every other type (INTERVAL, STRUCT, MAP, ...).
morvenic_core::type convert_column_type(const duckdb::LogicalType& type);

// One engine value as an array: a scalar of the type's dtype, a string, a
// bytes array over a copy of a blob, a one-dimensional typed array for a
// list without NULL elements (booleans as uint8), a dynamic array of the
// converted elements otherwise. NULL is the null value of the type's dtype
// (for a list, of its innermost element type), never 0, false or "".
// duckdb::NotImplementedException "Unsupported DuckDB type: <name>" for a
// value or list element of an unmapped type.
nd::array convert_value(const duckdb::Value& value);

// The refusal of a type the bridge does not map, named by its id alone
// ("STRUCT", not the full struct signature).
[[noreturn]] void throw_unsupported_type(duckdb::LogicalTypeId id);

// The columns of a result with these engine `names` and `types`, without
// rows yet: the names made unique, the column types converted (an unmapped
// type refused as `convert_column_type` refuses it).
std::shared_ptr<materialized_columns> columns_without_rows(const std::vector<std::string>& names,
                                                           const std::vector<duckdb::LogicalType>& types);

// Takes the rows of `builders`, one per column of `columns` whose
// `row_count` counts the rows appended: a column with a NULL row takes the
// nullable kind of its type. A result without rows keeps no arrays.
void finish_result_columns(materialized_columns& columns,
                           const std::vector<std::unique_ptr<result_column_builder>>& builders);

// Reads every chunk of `result`, or takes the columns its collector
// converted already (see `collect_converted_result`). Types are converted before any row is read,
// so an unmapped column fails the query before any conversion work.
std::shared_ptr<materialized_columns> materialize_result(duckdb::QueryResult& result);

} // namespace query_engine
