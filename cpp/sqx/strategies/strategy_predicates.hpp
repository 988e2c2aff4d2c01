#pragma once

// WHERE answered as row sets, one per parameter set: the expression is
// split at AND, OR and NOT where the operands read different columns, each
// leaf is answered by a column index that can serve its lookup or else by a
// scan over every row, and the leaves' row sets are combined per parameter
// set. Planning runs on the caller's thread and reads no row; every stage is
// a continuation, run where its input settles, that owns what it works on.

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/bit_vector.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "query_core/expr.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

using query_results = icm::vector<query_result>;

// ---- stages ----

// The row bit vectors of `leaf`'s WHERE over the table, once the leaf's own
// parsing context is ready: the statement is compiled again for that
// context and handed to the filter pass.
async::promise<icm::vector<icm::bit_vector>>
compute_filter_rows(parsing_context context, const query_core::statement& leaf, const table& t, const data_flow& flow);

// Each row set moved into a result of its own kind, in order.
query_results bit_vectors_to_query_results(icm::vector<icm::bit_vector> bits);
query_results roarings_to_query_results(icm::vector<icm::roaring> sets);

// Per parameter set, the rows in both (in either) operand as n bits. The
// operands must hold as many entries as each other; an operand of one entry
// (an index lookup that takes no parameter) serves every parameter set of
// the other. Other counts fail with sqx::exception.
query_results intersect_query_results(query_results left, query_results right, std::int64_t n);
query_results unite_query_results(query_results left, query_results right, std::int64_t n);
// Per entry, the rows below n that the entry does not select, as n bits.
query_results complement_query_results(query_results operand, std::int64_t n);

// ---- planning ----

// The promise of `e`'s row sets over the table (exactly one promise).
std::vector<async::promise<query_results>> plan_index_predicate(const query_core::statement& s,
                                                                const parsing_context& context, const table& t,
                                                                const query_core::expr& e, const data_flow& flow);

// The index of the first column of the view named by the lookup, of a
// text (value: generic or json) htype, whose index answers the lookup; null
// for none. A column lends the index of a column it wraps only through
// wrappers that keep the wrapped column's row positions; a filtered or
// resized column answers for itself.
std::shared_ptr<query_core::index_holder> find_text_index_holder(const query_core::text_search_info& info,
                                                                 const heimdall::dataset_view& view);
std::shared_ptr<query_core::index_holder> find_value_index_holder(const query_core::inverted_index_search_info& info,
                                                                  const heimdall::dataset_view& view);

// ---- the predicate-only context ----

// WHERE alone: the row sets of the WHERE expression, each cut to OFFSET and
// LIMIT.
async::promise<query_results> run_predicate_only(const query_core::statement& s, const parsing_context& context,
                                                 const table& t, const data_flow& flow);

// Per parameter set, the selected rows from the OFFSET-th, at most LIMIT of
// them, as a row selection; without OFFSET and LIMIT every entry is handed
// on unchanged.
query_results apply_predicate_window(query_results results, std::int64_t offset, std::int64_t limit);

} // namespace sqx::impl
