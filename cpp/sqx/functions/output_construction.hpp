#pragma once

// The last step of a statement over one source: a result cache becomes the
// statement's output table. DESC reverses the ascending positions, OFFSET
// and LIMIT cut a window out of them, SAMPLE BY draws from the window
// (computed records only), and the records the final positions name become
// the table: scored rows for ordered records, selected or grouped rows for
// computed records.

#include <cstdint>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/order_value.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

// The positions [start, start + count) that OFFSET and LIMIT keep out of n:
// a negative offset counts as 0, an offset at or past n keeps nothing, a
// negative limit keeps nothing. Never overflows, whatever the three values.
struct output_window {
    std::int64_t start = 0;
    std::int64_t count = 0;
};
output_window window_of(std::int64_t n, std::int64_t offset, std::int64_t limit) noexcept;

// Ordered records: the scored output of the final positions (SAMPLE BY is
// not consulted). The cache is consumed. The span "Constructing output"
// covers the call.
async::promise<table> construct_output(const query_core::statement& statement, const table& source,
                                       query_result_cache<order_t<long>> cache);

// Computed records: the final positions (drawn by SAMPLE BY when the
// statement has one) through `positions_to_table`. Throws sqx::exception
// "Can't sample empty column." when SAMPLE BY meets an empty window, and the
// other refusals of `sample_positions`, before anything is chained.
async::promise<table> construct_output(const query_core::statement& statement, const table& source,
                                       query_result_cache<all_t<long>> cache);

// The same as the first overload, under the name the strategies call it by.
inline async::promise<table> construct_ordered_output(const query_core::statement& statement, const table& source,
                                                      query_result_cache<order_t<long>> cache)
{
    return construct_output(statement, source, std::move(cache));
}

// The output table of ordered records once the final positions arrive: one
// view under the name "" holding the columns of every source view (in name
// order) restricted to the positions' rows, in output order, and last the
// float column "_order_score_" of each output row's key (numeric keys
// converted to float, text and JSON keys NaN). With UNGROUP BY the ungrouped
// source instead; with GROUP BY and UNGROUP BY sqx::parser_error "GROUP and
// UNGROUP can't be used on the same statement."; with GROUP BY alone
// sqx::exception "GROUP BY can't be applied to ordered results without
// group values.". A failed or cancelled position list builds nothing. The
// continuation runs where the positions complete and owns its copies.
async::promise<table> scored_output_view(async::promise<icm::vector<std::int64_t>> positions,
                                         query_core::statement statement, table source,
                                         icm::vector<order_t<long>> records);

} // namespace sqx::impl
