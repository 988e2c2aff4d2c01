#pragma once

// The key of an ORDER BY of several items: one value per row whose order is
// the order the items give together, so that every sort, merge and window
// that orders by one key orders by all items. Number items that fit in a
// packed key make one (`query_core::packed_order_key`), which sorts and
// selects as cheaply as a number; items with texts and no JSON value make a
// prefixed key (`query_core::prefixed_order_key`), the texts' first bytes in
// its words; a list with a JSON item makes a byte string whose unsigned
// byte order is theirs.

#include <string>
#include <vector>

#include "query_core/order_functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl {

// The combined key of `terms` compiled against `ctx`. Each item is written
// in turn, its bits (or bytes) inverted when it is descending; every item
// takes a fixed width (or self-delimiting bytes), so a tie of one item
// leaves the next to decide. Numbers
// order by value (-0.0 with 0.0), a missing number or a NaN after every
// value in both directions; texts by unsigned bytes, a prefix first (a
// missing text is the empty one); JSON values as `json_less` orders them (a
// missing one is null). The key has no expression: nothing takes it for an
// item of its own. An item whose expression compiles to nothing takes no
// part. Errors of compilation propagate; a row that is not one value fails
// when the key is evaluated, as a key of one item does.
query_core::order_functor combined_order_key(const std::vector<query_core::order_term>& terms, parsing_context& ctx);

// The bytes that order a JSON value as `json_less` does (a top-level bool
// as the number 0 or 1), appended to `out`. For tests and the key above.
void append_json_order_bytes(std::string& out, const icm::const_json& value);

} // namespace sqx::impl
