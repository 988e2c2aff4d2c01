/*
 * Tells which clauses a statement has and builds partial statements from it. The tests compare a
 * clause with its absent value, and the parts are made in two ways: either a full copy has some
 * clauses reset, or a default statement receives copies of a few. The source statement is never
 * changed.
 */
#include "sqx/statement_parts.hpp"

#include <variant>

#include "query_core/order_functor.hpp"

namespace sqx::impl {

bool clauses::filter(const query_core::statement& s) noexcept { return query_core::is_set(s.filter); }

bool clauses::order_by(const query_core::statement& s) noexcept { return query_core::has_order(s.order); }

bool clauses::sample_by(const query_core::statement& s) noexcept { return query_core::is_set(s.sample_weight); }

bool clauses::group_by(const query_core::statement& s) noexcept { return !s.group_by.empty(); }

bool clauses::ungroup_by(const query_core::statement& s) noexcept
{
    return !std::holds_alternative<query_core::ungroup_none>(s.ungroup);
}

bool clauses::row_window(const query_core::statement& s) noexcept
{
    // Either one is enough, so an offset of 10 without a limit is a window. An explicit OFFSET 0
    // cannot be told from an absent one.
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
    // Copying first and clearing afterwards keeps the other clauses, so filter_part and this part
    // together cover the statement.
    query_core::statement part = s;
    part.filter = {};
    return part;
}

query_core::statement without_order_window(const query_core::statement& s)
{
    query_core::statement part = s;
    part.order = {};
    part.order_descending = false;
    part.offset = 0;
    part.limit = query_core::no_limit;
    return part;
}

query_core::statement order_window_part(const query_core::statement& s)
{
    query_core::statement part;
    part.order = s.order;
    part.order_descending = s.order_descending;
    part.offset = s.offset;
    part.limit = s.limit;
    return part;
}

} // namespace sqx::impl
