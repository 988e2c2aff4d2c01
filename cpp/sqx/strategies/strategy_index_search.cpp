/*
 * Answers one WHERE predicate from a column index. The referenced values are fetched first, the
 * index lookup is chained on their promise, and the row sets it finds are turned into query
 * results and spread over the parameter sets. Both public overloads pass through one template,
 * which differs between them only in the run function it calls.
 */
#include "sqx/strategies/strategy_index_search.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "async/continuation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/index_ordering.hpp"
#include "sqx/strategies/strategy_predicates.hpp"

namespace sqx::impl {
namespace {

using async::targets::main_queue;

async::promise<query_core::bound_values> fetch_references(const parsing_context& context, const table& t,
                                                          const data_flow& flow)
{
    if (context.data_calls.empty()) {
        return async::make_fulfilled_promise(query_core::bound_values{});
    }
    // Required only past the early return, so a data flow without this operation still serves
    // statements that have no data calls.
    require_operation(static_cast<bool>(flow.fetch_data_references), "fetch_data_references");
    // The values can arrive, and start the lookup inline, while a cancel of
    // the run has not yet reached the promise the lookup belongs to.
    return flow.fetch_data_references(context.data_calls, t)
        .then(
            [cancelled =
                 context.run_cancelled](query_core::bound_values values) -> async::promise<query_core::bound_values> {
                if (run_was_cancelled(cancelled)) {
                    return cancelled_run_stage<query_core::bound_values>();
                }
                return async::make_fulfilled_promise(std::move(values));
            },
            async::targets::here());
}

template <typename Info>
async::promise<icm::vector<query_result>> search(const parsing_context& context, const table& t, Info info,
                                                 std::shared_ptr<query_core::index_holder> index,
                                                 std::shared_ptr<heimdall::dataset_view> owner, const data_flow& flow)
{
    // Thrown straight to the caller, before the fetch starts and before there is a promise that
    // could carry the failure.
    if (index == nullptr) {
        throw exception(fmt::format("No index answers the predicate on column '{}'.", info.column_name));
    }
    // Null parameters count as one set. The number is worked out now and captured by value, so the
    // continuation does not need the context to outlive this call.
    const std::size_t sets = context.parameters.is_null() ? 1 : static_cast<std::size_t>(context.parameters.size());
    // The lambda is called on the spot so that the compile-time branch can initialise one
    // variable: only the run function matching Info is instantiated. It moves index, info and
    // owner away, so code after it must not use them.
    auto found = [&] {
        if constexpr (std::is_same_v<Info, query_core::text_search_info>) {
            return run_text_index_search(fetch_references(context, t, flow), std::move(index), std::move(info),
                                         std::move(owner));
        } else {
            return run_value_index_search(fetch_references(context, t, flow), std::move(index), std::move(info),
                                          std::move(owner));
        }
    }();
    return std::move(found).then(
        [sets](icm::vector<icm::roaring> sets_found) {
            // The spreading comes last, once the number of row sets is known: a lookup that gave
            // one set is repeated for each parameter set.
            return spread_over_parameter_sets(roarings_to_query_results(std::move(sets_found)), sets);
        },
        main_queue());
}

} // namespace

async::promise<icm::vector<query_result>> search_index(const parsing_context& context, const table& t,
                                                       query_core::text_search_info info,
                                                       std::shared_ptr<query_core::index_holder> index,
                                                       std::shared_ptr<heimdall::dataset_view> owner,
                                                       const data_flow& flow)
{
    return search(context, t, std::move(info), std::move(index), std::move(owner), flow);
}

async::promise<icm::vector<query_result>> search_index(const parsing_context& context, const table& t,
                                                       query_core::inverted_index_search_info info,
                                                       std::shared_ptr<query_core::index_holder> index,
                                                       std::shared_ptr<heimdall::dataset_view> owner,
                                                       const data_flow& flow)
{
    return search(context, t, std::move(info), std::move(index), std::move(owner), flow);
}

icm::vector<query_result> spread_over_parameter_sets(icm::vector<query_result> results, std::size_t sets)
{
    // Anything but exactly one result is returned as it came, which also keeps front() below from
    // being called on an empty vector.
    if (results.size() != 1 || sets <= 1) {
        return results;
    }
    icm::vector<query_result> spread;
    spread.reserve(sets);
    // Starts at 1 because the last entry is the original itself: for 3 sets, two copies are pushed
    // and then the original is moved in. The move must stay last, since the copies are made from
    // that same entry.
    for (std::size_t k = 1; k < sets; ++k) {
        spread.push_back(results.front());
    }
    spread.push_back(std::move(results.front()));
    return spread;
}

} // namespace sqx::impl
