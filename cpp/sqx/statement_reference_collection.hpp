#pragma once

#include "hsql/select_statement.hpp"
#include "sqx/statement_references.hpp"

namespace sqx::impl {

// Adds what a statement's clauses refer to, in this order: WHERE, the first
// ORDER BY item (the others are not compiled), SAMPLE BY and its LIMIT,
// then the GROUP BY items when `group_by` and the UNGROUP BY expression when
// `ungroup`. The select list is not visited: each of its items collects its
// own references. Conversion errors propagate.
void collect_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                  statement_references& references);

} // namespace sqx::impl
