#pragma once

// The data-flow operations the execution strategies start: the batch passes
// over a table's rows, the index lookups of the query engine and the build
// of the output tables. The strategies reach them only through this record,
// so that a strategy is tested over stand-ins and runs unchanged over the
// real passes. A record is a value; its functions are called on the thread
// that starts a strategy or runs a strategy's continuation, and each returns
// its promise at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/bit_vector.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/flow/query_result_kinds.hpp"

namespace sqx::impl {

using order_cache = query_result_cache<order_t<long>>;
using computed_cache = query_result_cache<all_t<long>>;

struct data_flow {
    // Every clause of the statement over every row, one cache per parameter
    // set in parameter order.
    std::function<async::promise<icm::vector<computed_cache>>(const query_core::statement&, const parsing_context&,
                                                              const table&)>
        compute_all_rows;
    // The ORDER BY key of every row, one sorted order cache per parameter set.
    std::function<async::promise<icm::vector<order_cache>>(const query_core::statement&, const parsing_context&,
                                                           const table&)>
        compute_order_results;
    // The WHERE functor over every row, one row bit vector per parameter set.
    std::function<async::promise<icm::vector<icm::bit_vector>>(const query_core::generic_functor<nd::array>&,
                                                               const parsing_context&, const table&)>
        compute_filter_bits;
    // One output table per result, in the results' order.
    std::function<async::promise<icm::vector<table>>(const query_core::statement&, const table&,
                                                     icm::vector<query_result>)>
        construct_output_tables;
    // The first source, in alias order, with an index that answers the
    // request; null for none.
    std::function<std::shared_ptr<query_core::index_holder>(const query_core::top_k_request&, const table&)>
        find_index_for_request;
    // The values of the DATA samples a statement reads.
    std::function<async::promise<query_core::bound_values>(const std::vector<query_core::data_reference>&,
                                                           const table&)>
        fetch_data_references;
    // The column of a computed SELECT expression over the fetched DATA
    // samples, named by the alias or after the one column it reads.
    std::function<async::promise<std::shared_ptr<heimdall::column_view>>(
        query_core::bound_values, const query_core::generic_functor<nd::array>&, const std::vector<column_reference>&,
        const std::string&, const table&)>
        compute_expression_column;
    // The parsing context of an expression's references over the table.
    std::function<async::promise<parsing_context>(const table&, const statement_references&, const nd::array&,
                                                  const options&)>
        resolve_function;
    // The output tables of a group-only statement grouped straight from the
    // values of its key column, without per-row records; nullopt, before
    // anything is read, when its groups need the pass of compute_all_rows
    // (the last argument runs that pass). Optional: without it the pass
    // always runs.
    std::function<std::optional<async::promise<icm::vector<table>>>(
        const query_core::statement&, const parsing_context&, const table&,
        std::function<async::promise<icm::vector<table>>()>)>
        group_by_key_column;
};

// The process's data flow: the batch passes of the query engine. An
// operation that is not wired fails the strategy that needs it with
// sqx::exception "Query data flow operation '{}' is not available.".
const data_flow& default_data_flow();

// Raises the sqx::exception above for an operation that is not wired.
void require_operation(bool wired, const char* name);

} // namespace sqx::impl
