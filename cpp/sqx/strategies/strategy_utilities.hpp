#pragma once

// Small operations the execution strategies share: their debug log line,
// the names a statement reads, the ORDER BY key with its comparison, the
// stable ordering of an order cache, and the common row count of a table.

#include <compare>
#include <cstdint>
#include <string_view>

#include "query_core/statement.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/order_value.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

// The component the strategies log under.
inline constexpr std::string_view strategy_logger = "morvenic.sqx";

// The key one row contributes to an ordering.
using order_key = order_value;

// Writes the finished text at debug level under `logger`.
void log_strategy_debug(std::string_view logger, std::string_view text) noexcept;

// The columns that WHERE, ORDER BY and SAMPLE BY read (and GROUP BY when
// `include_group_by`), each with the kinds under which it is read. The
// select list, UNGROUP BY, OFFSET and LIMIT are not walked.
statement_references collect_referenced_names(const query_core::statement& s, bool include_group_by);

// Whether two reference records name a common column: same qualifier and
// same name, byte for byte. False when either is empty.
bool referenced_names_overlap(const statement_references& a, const statement_references& b);

// Keys of different alternatives order by alternative index; numbers of one
// alternative by value, with NaN unordered against everything; strings by
// unsigned bytes, a prefix first; JSON values equal as JSON are equal, else
// the strict JSON order decides.
std::partial_ordering compare_order_keys(const order_key& a, const order_key& b);

// The target takes the source's alternative and value (moved).
void assign_order_key(order_key& target, order_key&& source);

// Arranges the cache's positions so that the keys they name never decrease;
// positions with equal keys keep their relative order. NaN keys tie with
// each other and come after every other number. The kind of record 0's key
// decides the comparison; a record of another kind fails with
// std::bad_variant_access. An empty position list is left as it is.
template <typename R>
void sort_order_by_key(query_result_cache<R>& cache)
{
    sort_positions(cache.records, cache.positions);
}

// The smallest row count over the table's sources: 0 for a source without
// columns, INT64_MAX for a table without sources.
std::int64_t table_row_count(const table& t);

} // namespace sqx::impl
