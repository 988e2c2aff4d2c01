/*
 * Runs a statement in two stages: WHERE over the whole table, then the remaining clauses over the
 * rows that matched. The first stage yields one bit vector per parameter set. The second cuts the
 * table once per vector, resolves a new context for each cut, and runs the rest there as a
 * separate execution with a single parameter set. The resulting tables are then joined into one
 * list. The run's cancel flag is handed from context to context along the way.
 */
#include "sqx/strategies/strategy_filter_first.hpp"

#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

#include "async/when_all.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/range_array.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/strategy_reduction.hpp"
#include "sqx/strategies/statement_parts.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {

namespace {

// Bits 0 1 1 0 1 become the row list 1, 2, 4. With no bit set, a default mapping is returned in
// place of an empty list.
icm::index_mapping_t<long> set_rows(const icm::bit_vector& bits)
{
    icm::vector<long> rows;
    rows.reserve(bits.count());
    for (const auto position : bits.set_bits()) {
        rows.push_back(static_cast<long>(position));
    }
    if (rows.empty()) {
        return {};
    }
    return icm::index_mapping_t<long>::list(std::move(rows));
}

// The rest over each parameter set's matching rows.
async::promise<icm::vector<table>> run_rest(icm::vector<icm::bit_vector> bits, const query_core::statement& rest,
                                            const options& o, const table& t, const nd::array& parameters,
                                            const data_flow& flow,
                                            const std::shared_ptr<const std::atomic<bool>>& cancelled)
{
    icm::vector<table> restricted;
    restricted.reserve(bits.size());
    for (const auto& b : bits) {
        restricted.push_back(select_rows(t, set_rows(b)));
    }
    // Collected once for all cuts, and from the remaining clauses alone, so a column that only
    // WHERE reads is not asked for again.
    const auto references = collect_referenced_names(rest, o.group_by_enabled != 0);
    std::vector<async::promise<table>> tables;
    tables.reserve(restricted.size());
    for (std::size_t i = 0; i < restricted.size(); ++i) {
        // Set i of the parameters belongs to bit vector i. With three sets, i = 1 takes the range
        // from 1 to 2, a single row, so the second cut runs with the second set only. Null
        // parameters stay null.
        const nd::array row = parameters.is_null() ? nd::array() : nd::range(parameters, i, i + 1);
        // The cut is passed to the resolver first and moved into the continuation afterwards; the
        // call that `then` is applied to is evaluated before the arguments of `then`.
        tables.push_back(
            flow.resolve_function(restricted[i], references, row, o)
                .then(
                    [rest, sub = std::move(restricted[i]), flow, cancelled](parsing_context c) {
                        // This context is newly resolved, so the flag is put in explicitly for the
                        // stages that read it from their context.
                        c.run_cancelled = cancelled;
                        // The clauses were compiled against the context of the full table and have
                        // to be rebound to the one of this cut before they run. The shared pointer
                        // lets the execution hold the statement after this lambda returns.
                        auto adapted = std::make_shared<const query_core::statement>(rebind_statement(rest, c));
                        return select_execution_context(std::move(adapted), c, sub, flow)
                            .then(
                                [](icm::vector<table> out) {
                                    // The execution returns a list, but the cut stands for one
                                    // parameter set and must add exactly one table to the join.
                                    // The move iterators change the vector type without copying
                                    // tables.
                                    return first_table(std::vector<table>(std::make_move_iterator(out.begin()),
                                                                          std::make_move_iterator(out.end())));
                                },
                                impl::evaluation_target());
                    },
                    impl::evaluation_target()));
    }
    return async::when_all(std::move(tables), impl::evaluation_target())
        .then(
            [](std::vector<table> joined) {
                return icm::vector<table>(std::make_move_iterator(joined.begin()),
                                          std::make_move_iterator(joined.end()));
            },
            async::targets::here());
}

} // namespace

async::promise<icm::vector<table>> run_filter_first(const query_core::statement& s, const parsing_context& ctx,
                                                    const table& t, const data_flow& flow)
{
    // Both operations are checked before any work starts, and a failure throws to the caller
    // directly. The second stage calls the resolver again and relies on this check.
    require_operation(static_cast<bool>(flow.resolve_function), "resolve_function");
    require_operation(static_cast<bool>(flow.compute_filter_bits), "compute_filter_bits");
    auto filter = filter_part(s);
    auto rest = without_filter(s);
    // The first context is resolved for the columns of WHERE alone; what the other clauses read is
    // left to the second stage.
    const auto references = collect_referenced_names(filter, ctx.options.group_by_enabled != 0);
    // Options, table, record and cancel flag are captured by value, since the caller's context and
    // table are only references and the stages run later.
    return flow.resolve_function(t, references, ctx.parameters, ctx.options)
        .then(
            [filter = std::move(filter), rest = std::move(rest), o = ctx.options, t, flow,
             cancelled = ctx.run_cancelled](parsing_context c) {
                c.run_cancelled = cancelled;
                // As in the second stage, the filter is rebound to the context just resolved, so
                // that functor and context match when the pass starts.
                const auto adapted = rebind_statement(filter, c);
                return flow.compute_filter_bits(adapted.filter, c, t)
                    .then(
                        [rest, o, t, parameters = c.parameters, flow,
                         cancelled](icm::vector<icm::bit_vector> bits) -> async::promise<icm::vector<table>> {
                            // The filter may finish, and this run inline, while
                            // a cancel of the run has not yet reached the
                            // promise this stage belongs to.
                            if (run_was_cancelled(cancelled)) {
                                return cancelled_run_stage<icm::vector<table>>();
                            }
                            return run_rest(std::move(bits), rest, o, t, parameters, flow, cancelled);
                        },
                        impl::evaluation_target());
            },
            impl::evaluation_target());
}

} // namespace sqx::impl
