#pragma once

// The rules a point query answered by the scan alone keeps, whichever way
// its statement was recognised (see direct_point_query.hpp): one
// definition each, for the parsed statement and for the plainest text.

#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/enums/expression_type.hpp"
#include "duckdb/common/types/value.hpp"

namespace query_engine {

class scan_source;
struct point_query;

namespace point_query_rules {

// Whether the engine hands the column's rows to the result exactly as the
// scan makes them, and its pushed equality on it is the scan's plain
// comparison.
bool plain_column(const scan_source& source, int c);

// Whether a point query may show the column: a plain column, or a list (of
// any depth, of elements a plain column may hold) or JSON column, whose
// rows the engine hands to the result as the scan makes them and which are
// converted as the engine's result is.
bool shown_column(const scan_source& source, int c);

// The literal as a value of the column's engine type, when comparing them
// is comparing values of one kind; nullopt otherwise.
std::optional<duckdb::Value> literal_of_column_type(const duckdb::Value& literal, const duckdb::LogicalType& type);

// Adds `column <comparison> literal` to the query's filter when the
// comparison is one of the five a point query holds, the literal is of the
// column's kind, the filter is no IN list and holds fewer than the most
// comparisons; false otherwise.
bool add_comparison(point_query& query, duckdb::ExpressionType comparison, const duckdb::Value& literal,
                    const duckdb::LogicalType& type);

// Adds a literal of an IN list to the query's filter when it is of the
// column's kind, the filter holds no comparison and fewer than the most
// literals; false otherwise.
bool add_one_of(point_query& query, const duckdb::Value& literal, const duckdb::LogicalType& type);

// The comparison with its sides swapped: `literal < column` is
// `column > literal`.
duckdb::ExpressionType flipped(duckdb::ExpressionType comparison);

// Whether two of the names differ in case only.
bool names_alike(const std::vector<std::string>& names);

// The source's column names, by column.
std::vector<std::string> column_names(const scan_source& source);

// The column `name` names byte for byte; -1 when none does.
int column_named(const std::string& name, const std::vector<std::string>& names);

} // namespace point_query_rules

} // namespace query_engine
