#pragma once

#include <optional>

#include "hsql/select_statement.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/statement_references.hpp"

namespace sqx::impl {

// Adds what a statement's clauses refer to, in this order: WHERE, the
// ORDER BY items in written order, SAMPLE BY and its LIMIT,
// then the GROUP BY items when `group_by` and the UNGROUP BY expression when
// `ungroup`. The select list is not visited: each of its items collects its
// own references. Conversion errors propagate.
void collect_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                  statement_references& references);

// The WHERE condition and the first ORDER BY item's expression as the
// collection converted them, for the compilation of the same statement to
// use instead of converting them again; unset for a clause without
// expression. Parameters stay placeholders in them, so one conversion
// serves every parameter row.
struct converted_clauses {
    std::optional<query_core::expr> where;
    std::optional<query_core::expr> order;
};

// collect_statement_references, keeping the converted WHERE and ORDER BY
// expressions in `converted`.
void collect_converted_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                            statement_references& references, converted_clauses& converted);

} // namespace sqx::impl
