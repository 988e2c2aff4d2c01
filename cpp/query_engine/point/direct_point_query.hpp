#pragma once

// Point queries answered by the scan alone. A statement of the narrowest
// shape, plain columns (or *) of the session's one dataset view where one
// column equals one literal of its own kind (or lies in a range of such
// literals, or is one of a short list of them), with an optional LIMIT, is
// answered by `morvenic_scan` with that equality pushed into it, as the
// engine would push it, without the engine's bind, planning and execution:
// for such a query those cost twice what the scan does. Every other
// statement, and a point query whose scan would run on more than one
// thread, is left to the engine. The answer is the engine's, column for
// column: the same names, types, rows in the scan's order and NULLs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb/common/enums/expression_type.hpp"
#include "duckdb/common/types/value.hpp"

namespace duckdb {
class ClientContext;
class SQLStatement;
} // namespace duckdb

namespace query_engine {

class scan_source;
struct materialized_columns;

// One comparison of the filter column with a literal of its engine type.
struct point_comparison {
    // COMPARE_EQUAL, COMPARE_LESSTHAN, COMPARE_LESSTHANOREQUALTO,
    // COMPARE_GREATERTHAN or COMPARE_GREATERTHANOREQUALTO, the column on
    // the left.
    duckdb::ExpressionType comparison = duckdb::ExpressionType::COMPARE_EQUAL;
    duckdb::Value value;
};

// What a recognised point query asks of its source.
struct point_query {
    // The source columns of the result, in result order; a column may
    // repeat.
    std::vector<int> columns;
    int filter_column = 0;
    // The comparisons the filter column meets, every one of them; empty
    // when it is one of `one_of` instead.
    std::vector<point_comparison> comparisons;
    // The literals of an IN list, in the order written.
    std::vector<duckdb::Value> one_of;
    // The LIMIT, when the statement has one.
    std::optional<std::int64_t> limit;
};

// The most comparisons, and the most literals of an IN list, a point query
// holds: longer filters are the engine's.
inline constexpr std::size_t most_point_comparisons = 4;
inline constexpr std::size_t most_point_literals = 64;

// The point query `statement` asks of `source`, offered to SQL as the
// undotted `view_name`; nullopt for every other statement: a select list
// that is not plain columns named exactly as the source names them or *, a
// FROM that is not the view itself (an alias, a qualified name, a sample),
// a WHERE that is not one column compared with non-NULL literals (integers
// with integer literals that fit the column, texts with texts) by `=`, `<`,
// `<=`, `>` or `>=`, up to `most_point_comparisons` of them joined by AND,
// by BETWEEN, or by IN with up to `most_point_literals` literals; any other
// clause (DISTINCT, ORDER BY,
// OFFSET, GROUP BY, a common table expression), and a shown column of a
// kind the engine reads other than as the scan fills it (blobs, opaque,
// binary, video or linked columns); lists of plain values (arrays,
// sequences, embeddings) and JSON are shown as the scan fills them.
std::optional<point_query> recognise_point_query(const duckdb::SQLStatement& statement, const scan_source& source,
                                                 const std::string& view_name);

// The same for the text of a statement, without the engine's parser, when
// it has the plainest form of such a query: `SELECT` a list of plain
// identifiers (or `*`) `FROM` the view `WHERE` a filter of one identifier:
// comparisons `=`, `<`, `<=`, `>` or `>=` with a literal joined by `AND`,
// `BETWEEN` a literal `AND` a literal, or `IN` a parenthesised list of
// literals; a literal is an unsigned integer or a quoted text of printable
// ASCII without quotes or backslashes; the filter alone may stand in
// parentheses; then an optional `LIMIT` of an unsigned integer, an optional
// `;`, with spaces, tabs and line ends between; keywords in any case,
// identifiers of letters, digits and underscores that are no keyword of the
// engine. What it recognises is what `recognise_point_query` recognises in
// the statement the engine parses from that text; nullopt for every other
// text, which the engine parses instead.
std::optional<point_query> recognise_point_query_text(std::string_view sql, const scan_source& source,
                                                      const std::string& view_name);

// The rows of `query`, read by the scan of `source` on this thread with the
// engine threads of a query of the database of `context` (which must have
// none running), converted as the engine's result is; nullptr, having read
// nothing, when the scan would want more than one thread. Throws
// std::runtime_error "morvenic pg dialect query failed: " followed by the
// scan's error, or by "the query was interrupted".
std::shared_ptr<materialized_columns> answer_point_query(duckdb::ClientContext& context, scan_source& source,
                                                         const point_query& query);

// The point queries answered so far by `answer_point_query` in this process.
std::int64_t direct_point_answers() noexcept;

} // namespace query_engine
