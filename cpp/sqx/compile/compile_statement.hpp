#pragma once

#include <vector>

#include "hsql/select_statement.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_reference_collection.hpp"

namespace sqx::impl {

// A parsed SELECT compiled against `ctx`: its select list (converted, not
// compiled), UNGROUP BY, GROUP BY, SAMPLE BY, LIMIT/OFFSET, ORDER BY (one
// item as its own key, several as their combined key) and WHERE, in that
// order; the first error ends it.
query_core::statement compile_statement(const hsql::SelectStatement& s, parsing_context& ctx);
// The same, taking the WHERE and ORDER BY expressions from `converted`, what
// collect_statement_references converted of `s`, instead of converting
// them again.
query_core::statement compile_statement(const hsql::SelectStatement& s, parsing_context& ctx,
                                        const converted_clauses& converted);

namespace parsing_helpers {

// One ORDER BY item: its key (empty for an item without expression) and
// direction.
struct order_item {
    query_core::order_functor order;
    bool descending = false;
    // The key's missing flags where it needs them (see
    // `query_core::order_missing_flags`).
    query_core::generic_functor<int> missing;
};
order_item generate_order_item(const hsql::OrderItem& item, parsing_context& ctx);
// The items of an ORDER BY list, converted, in written order; items without
// an expression are left out.
std::vector<query_core::order_term> order_terms_of(const std::vector<hsql::OrderItem*>& items);
// The same for `item` whose expression, converted already, is `converted`.
order_item generate_order_item(const hsql::OrderItem& item, const query_core::expr& converted, parsing_context& ctx);
// The same for an item already converted.
order_item generate_order_item(const query_core::order_term& term, parsing_context& ctx);

} // namespace parsing_helpers

} // namespace sqx::impl
