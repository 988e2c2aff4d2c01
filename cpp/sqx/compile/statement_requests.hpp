#pragma once

// What the execution strategies derive from a compiled statement: the same
// statement compiled for another parsing context, and the requests a column
// index answers (ORDER BY ... LIMIT as a top-k request, WHERE as a text or
// value lookup). All are pure functions of their inputs.

#include "nd/values/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl {

// Every functor of `s` compiled again from the expression it keeps, against
// `ctx`; GROUP BY and UNGROUP BY follow ctx's options.
query_core::statement rebind_statement(const query_core::statement& s, parsing_context& ctx);

// ORDER BY ... LIMIT as a top-k request; the empty request without an order
// or without a LIMIT. A LIMIT beyond the request's 32-bit limit saturates at
// its largest value; OFFSET without LIMIT leaves the limit 0, which no index
// answers.
query_core::top_k_request make_top_k_request(const query_core::statement& s, const options& o);

// The text and value lookups of the statement's WHERE; empty ones without a
// WHERE or when it has no shape an index can answer.
query_core::text_search_info make_text_search_info(const query_core::statement& s, const parsing_context& ctx);
query_core::inverted_index_search_info make_inverted_index_search_info(const query_core::statement& s,
                                                                       const parsing_context& ctx);

// The same from a filter expression and the query's parameter values.
query_core::text_search_info make_text_search_info(const query_core::expr& filter, const nd::array& parameters);
query_core::inverted_index_search_info make_inverted_index_search_info(const query_core::expr& filter,
                                                                       const nd::array& parameters);

// A literal as a search value: a float64, int64 or str scalar, a negated
// number for a negation of a number literal. Anything else throws
// query_core::exception "Unsupported expression type for inverted index
// search parameter".
nd::array make_search_value(const query_core::expr& e);

} // namespace sqx::impl
