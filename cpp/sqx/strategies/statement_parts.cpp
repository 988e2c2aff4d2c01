/*
 * Splits a statement by copying: small parts start from a default statement and take clauses over,
 * large parts start from a full copy and reset clauses. The filter functions complement each
 * other, and so do the two order window functions, so an ordering field added to one must be
 * handled in the other.
 */
#include "sqx/strategies/statement_parts.hpp"

namespace sqx::impl {

bool has_row_window(const query_core::statement& s) noexcept
{
    // An explicit OFFSET 0 counts as no offset.
    return s.offset != 0 || s.limit != query_core::no_limit;
}

query_core::statement filter_part(const query_core::statement& s)
{
    query_core::statement part;
    part.filter = s.filter;
    return part;
}

query_core::statement without_filter(const query_core::statement& s)
{
    query_core::statement part = s;
    part.filter = {};
    return part;
}

query_core::statement without_order_window(const query_core::statement& s)
{
    query_core::statement part = s;
    part.order = {};
    part.order_descending = false;
    part.order_missing = {};
    part.order_terms.clear();
    part.offset = 0;
    part.limit = query_core::no_limit;
    return part;
}

query_core::statement order_window_part(const query_core::statement& s)
{
    query_core::statement part;
    part.order = s.order;
    part.order_descending = s.order_descending;
    part.order_missing = s.order_missing;
    part.order_terms = s.order_terms;
    part.offset = s.offset;
    part.limit = s.limit;
    return part;
}

} // namespace sqx::impl
