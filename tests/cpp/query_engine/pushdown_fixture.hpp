#pragma once

// Query results as comparable texts, for the tests that hold a query over a
// dataset against the same query over a native DuckDB table.

#include <string>
#include <vector>

#include "duckdb/main/materialized_query_result.hpp"

namespace scan_test {

// Every row as its values' texts joined by "|", in the result's order; a
// failed query gives one row holding its error.
inline std::vector<std::string> row_texts(duckdb::MaterializedQueryResult& result)
{
    if (result.HasError()) {
        return {"error: " + result.GetError()};
    }
    std::vector<std::string> out;
    for (duckdb::idx_t r = 0; r < result.RowCount(); ++r) {
        std::string row;
        for (duckdb::idx_t c = 0; c < result.ColumnCount(); ++c) {
            if (c != 0) {
                row += "|";
            }
            const auto value = result.GetValue(c, r);
            row += value.IsNull() ? "NULL" : value.ToString();
        }
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace scan_test
