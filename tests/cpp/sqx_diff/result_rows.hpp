#pragma once

// Query results of both engines in one comparable form: a list of rows, each
// a list of cells. Numbers are compared exactly (tolerance 0, widened to
// double; NaN equals NaN, -0.0 equals 0.0): the values the queries compute
// are exact in both engines (see random_table.hpp), so any difference is a
// difference of rows or of meaning. A text column is named "t" or ends in
// "_t"; a floating one is a float column or ends in "_f".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "heimdall/dataset_view.hpp"

namespace duckdb {
class MaterializedQueryResult;
}

namespace sqx_diff {

// std::monostate is a missing number: SQL's NULL, or a row of ours that
// holds no value (the missing side of an outer join).
using cell = std::variant<std::int64_t, double, std::string, std::vector<std::int64_t>, std::monostate>;
using row = std::vector<cell>;

std::string render(const cell& c);
std::string render(const row& r);
bool same_cell(const cell& a, const cell& b);

// The named columns of our result view, row by row; a missing column fails
// with std::runtime_error.
std::vector<row> rows_of(const heimdall::dataset_view& view, const std::vector<std::string>& columns);
// The groups of a grouped result: one row per group holding its ids.
std::vector<row> groups_of(const heimdall::dataset_view& view);
// Every cell of a DuckDB result, row by row.
std::vector<row> rows_of(duckdb::MaterializedQueryResult& result);
// The rows in one order, for results whose order is not defined.
void sort_rows(std::vector<row>& rows);

// The index of the first row where the two lists differ (the shorter
// length when one is a prefix of the other); empty when they are equal.
std::optional<std::size_t> first_difference(const std::vector<row>& a, const std::vector<row>& b);

} // namespace sqx_diff
