#include "sqx/flow/compute_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/logger_names.hpp"
#include "base/span.hpp"
#include "morvenic_core/sample_range.hpp"
#include "query_core/exception.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/flow/cache_merge_parts.hpp"
#include "sqx/flow/cache_merges.hpp"
#include "sqx/flow/evaluate_predicates.hpp"
#include "sqx/flow/strategy_reduction.hpp"

namespace sqx::impl {
namespace {

constexpr std::int32_t query_priority = std::numeric_limits<std::int32_t>::max();
constexpr const char* computing_span = "Computing expressions";

std::shared_ptr<base::logging_span_holder> open_computing_span()
{
    return std::make_shared<base::logging_span_holder>(std::string(base::logger_names::sqx), computing_span);
}

// The values of a key function over the range, one per row. A key function
// that answers a different number of values would leave records unset or
// read past its result.
template <typename T>
icm::vector<T> evaluate_key(const query_core::generic_functor<T>& key, const morvenic_core::sample_range& range,
                            const query_core::data_map& samples, std::int64_t parameter_set)
{
    const auto batch_form = key.batch_f();
    icm::vector<T> values = batch_form(range, samples, parameter_set);
    if (values.size() != range.size()) {
        throw std::length_error("A key expression gave " + std::to_string(values.size()) + " values for " +
                                std::to_string(range.size()) + " rows.");
    }
    return values;
}

// Calls `store(j, value)` for every row j of the range with the key's
// value as an order value; a key that is not set stores nothing.
template <typename Store>
void evaluate_order_key(const query_core::order_functor& key, const morvenic_core::sample_range& range,
                        const query_core::data_map& samples, std::int64_t parameter_set, Store&& store)
{
    if (key.valueless_by_exception()) {
        throw query_core::invalid_order_function();
    }
    std::visit(
        [&](const auto& functor) {
            if (!query_core::is_set(functor)) {
                return;
            }
            auto values = evaluate_key(functor, range, samples, parameter_set);
            for (std::size_t j = 0; j < values.size(); ++j) {
                store(j, std::move(values[j]));
            }
        },
        key);
}

// The values a record holds for the GROUP BY keys: one per key, then the
// missing flags of the keys (see `group_missing`).
std::size_t group_value_count(const query_core::statement& statement) noexcept
{
    return statement.group_by.size() + statement.group_missing.size();
}

template <typename F>
struct functor_key;
template <typename T>
struct functor_key<query_core::generic_functor<T>> {
    using type = T;
};

// Calls `store(j, at, value)` for every row j of the range with the value at
// index `at` of its record: the key of GROUP BY item g at g, then the
// missing flag of item g (an int32 value) after all keys. A computed key is
// evaluated once for both its key and its flag.
template <typename Store>
void evaluate_group_keys(const query_core::statement& statement, const morvenic_core::sample_range& range,
                         const query_core::data_map& samples, std::int64_t parameter_set, Store&& store)
{
    const std::size_t keys = statement.group_by.size();
    for (std::size_t g = 0; g < keys; ++g) {
        const auto& key = statement.group_by[g];
        // A group key without a function leaves its integer 0.
        if (key.valueless_by_exception()) {
            continue;
        }
        const bool flagged = g < statement.group_missing.size() && query_core::is_set(statement.group_missing[g]);
        const bool from_values = g < statement.group_values.size() && query_core::is_set(statement.group_values[g]);
        if (!from_values) {
            evaluate_order_key(key, range, samples, parameter_set,
                               [&](std::size_t j, auto&& value) { store(j, g, std::move(value)); });
            if (flagged) {
                const auto missing = evaluate_key(statement.group_missing[g], range, samples, parameter_set);
                for (std::size_t j = 0; j < missing.size(); ++j) {
                    store(j, keys + g, std::int32_t{missing[j]});
                }
            }
            continue;
        }
        const nd::array values = statement.group_values[g](range, samples, parameter_set);
        if (values.size() != range.size()) {
            throw std::length_error("A key expression gave " + std::to_string(values.size()) + " values for " +
                                    std::to_string(range.size()) + " rows.");
        }
        std::visit(
            [&](const auto& functor) {
                using V = typename functor_key<std::remove_cvref_t<decltype(functor)>>::type;
                if (!query_core::is_set(functor)) {
                    return;
                }
                if constexpr (std::is_same_v<V, query_core::packed_order_key> ||
                              std::is_same_v<V, query_core::prefixed_order_key>) {
                    // A GROUP BY key is one expression, never the packed key
                    // of several ORDER BY items.
                    throw query_core::invalid_order_function();
                } else {
                    icm::vector<int> missing;
                    auto converted = query_core::keys_of<V>(values, flagged ? &missing : nullptr);
                    for (std::size_t j = 0; j < converted.size(); ++j) {
                        store(j, g, std::move(converted[j]));
                    }
                    for (std::size_t j = 0; j < missing.size(); ++j) {
                        store(j, keys + g, std::int32_t{missing[j]});
                    }
                }
            },
            key);
    }
}

// Fills `cache` with the records of the rows of the range that the output
// of a statement with a numeric ORDER BY key and a LIMIT can show (the
// first OFFSET + LIMIT of the output order) and answers true; answers false,
// touching nothing, when every row is to be kept or the key is not numeric.
// The records are made in stable ascending order, so the positions are
// 0, 1, ...; ordering and windowing them gives what ordering and windowing
// every row's record gives.
template <typename R>
bool compute_first_records(const query_core::statement& statement, const morvenic_core::batch& batch,
                           const query_core::data_map& samples, std::int64_t begin, std::int64_t end,
                           std::int64_t parameter_set, query_result_cache<R>& cache)
{
    constexpr bool all_values = std::is_same_v<R, all_t<long>>;
    const std::int64_t n = end - begin;
    const std::int64_t keep = rows_through_limit(statement);
    if (keep >= n || statement.order.valueless_by_exception()) {
        return false;
    }
    const auto range = morvenic_core::sample_range::slice(batch, begin, end);
    // Missing 64-bit integer keys hold the largest value, which the
    // selection below would take for one: such a range keeps every record.
    if (query_core::is_set(statement.order_missing)) {
        const auto missing = evaluate_key(statement.order_missing, range, samples, parameter_set);
        if (std::any_of(missing.begin(), missing.end(), [](int flag) { return flag != 0; })) {
            return false;
        }
    }
    bool done = false;
    // Each row's record, for the group keys and weights read below; a
    // statement with neither needs no map.
    const bool slotted =
        all_values && (group_value_count(statement) > 0 || query_core::is_set(statement.sample_weight));
    std::vector<std::int64_t> slot;
    std::visit(
        [&](const auto& functor) {
            using V = typename functor_key<std::remove_cvref_t<decltype(functor)>>::type;
            if constexpr (copies_keys<V>) {
                if (!query_core::is_set(functor)) {
                    return;
                }
                const icm::vector<V> values = evaluate_key(functor, range, samples, parameter_set);
                const auto keyed = first_in_output(values, static_cast<std::size_t>(keep), statement.order_descending);
                cache.records.resize(keyed.size());
                if (slotted) {
                    slot.assign(static_cast<std::size_t>(n), -1);
                }
                for (std::size_t s = 0; s < keyed.size(); ++s) {
                    R& record = cache.records[s];
                    record.value.template emplace<V>(keyed[s].key);
                    record.row = batch.offset + begin + keyed[s].position;
                    if constexpr (all_values) {
                        record.values.resize(group_value_count(statement));
                    }
                    if (slotted) {
                        slot[static_cast<std::size_t>(keyed[s].position)] = static_cast<std::int64_t>(s);
                    }
                }
                done = true;
            }
        },
        statement.order);
    if (!done) {
        return false;
    }
    if constexpr (all_values) {
        if (slotted) {
            R* records = cache.records.data();
            const auto store = [&](std::size_t j, std::size_t at, auto&& value) {
                if (slot[j] >= 0) {
                    using value_type = std::remove_cvref_t<decltype(value)>;
                    records[slot[j]].values[at].template emplace<value_type>(std::move(value));
                }
            };
            evaluate_group_keys(statement, range, samples, parameter_set, store);
            if (query_core::is_set(statement.sample_weight)) {
                const auto weights = evaluate_key(statement.sample_weight, range, samples, parameter_set);
                for (std::size_t j = 0; j < weights.size(); ++j) {
                    if (slot[j] >= 0) {
                        records[slot[j]].weight = weights[j];
                    }
                }
            }
        }
    }
    cache.positions.resize(cache.records.size());
    std::iota(cache.positions.begin(), cache.positions.end(), std::int64_t{0});
    return true;
}

// Whether the statement's records hold keys that are copied out to sort
// and merge: numbers and packed keys, and the integer 0 of a statement that
// does not order.
bool orders_by_copied_keys(const query_core::statement& statement)
{
    if (statement.order.valueless_by_exception()) {
        return true;
    }
    return std::visit(
        [](const auto& functor) {
            return copies_keys<typename functor_key<std::remove_cvref_t<decltype(functor)>>::type>;
        },
        statement.order);
}

} // namespace

std::int64_t batch_rows(const morvenic_core::batch& batch, std::int64_t row_limit)
{
    if (batch.columns.empty()) {
        return 0;
    }
    const auto& first = batch.columns.front().data;
    const std::int64_t rows = first.is_null() ? 0 : static_cast<std::int64_t>(first.size());
    return std::clamp<std::int64_t>(row_limit - batch.offset, 0, rows);
}

// A predicate chunk of fewer rows costs more in waking a worker than its
// share of the comparison saves.
constexpr std::int64_t min_predicate_chunk_rows = 16384;

chunk_plan plan_chunks(std::int64_t rows, std::int32_t workers, bool filter_form, std::int64_t min_chunk_rows)
{
    const std::int64_t threads = std::min<std::int64_t>(rows, workers);
    if (threads <= 0) {
        return {};
    }
    chunk_plan plan;
    if (filter_form) {
        plan.size = (std::max((rows + threads - 1) / threads, min_chunk_rows) + 63) & ~std::int64_t{63};
        plan.count = (plan.size + rows - 1) / plan.size;
    } else {
        plan.size = static_cast<std::int64_t>(std::ceil(static_cast<double>(rows) / static_cast<double>(threads)));
        plan.count = static_cast<std::int64_t>(std::ceil(static_cast<double>(rows) / static_cast<double>(plan.size)));
    }
    return plan;
}

async::promise<void> compute_predicates(const async::queue& workers,
                                        const query_core::generic_functor<nd::array>& where,
                                        std::shared_ptr<const morvenic_core::batch> batch,
                                        std::shared_ptr<const query_core::data_map> samples,
                                        std::shared_ptr<bit_vector_list> bits,
                                        std::shared_ptr<const std::atomic<bool>> run_cancelled)
{
    auto span = open_computing_span();
    // Every bit vector holds n bits; the batch's rows past them have no bit.
    const std::int64_t limit = bits->empty() ? 0 : static_cast<std::int64_t>(bits->front().size());
    const std::int64_t rows = batch_rows(*batch, limit);
    if (rows == 0) {
        return async::make_fulfilled_void();
    }
    const std::int32_t threads = workers ? workers.thread_count() : 0;
    const chunk_plan plan = plan_chunks(rows, threads, true, min_predicate_chunk_rows);
    if (plan.count == 0) {
        throw no_worker_threads(rows);
    }
    const auto filter = where.batch_f();
    std::vector<async::promise<void>> tasks;
    tasks.reserve(static_cast<std::size_t>(plan.count));
    for (std::int64_t h = 0; h < plan.count; ++h) {
        const std::int64_t begin = h * plan.size;
        const std::int64_t end = std::min(begin + plan.size, rows);
        predicate_chunk chunk{filter, batch, samples, icm::index_mapping_t<long>::slice(begin, end, 1), run_cancelled};
        tasks.push_back(evaluate_predicates_task(workers, std::move(chunk), bits));
    }
    // The span ends before the result is handed on, so that its DONE line
    // precedes whatever follows the computation.
    return async::when_all(std::move(tasks), impl::evaluation_target())
        .then([span = std::move(span)] { span->end(); }, impl::evaluation_target());
}

template <typename R>
query_result_cache<R> compute_chunk_cache(const query_core::statement& statement, const morvenic_core::batch& batch,
                                          const query_core::data_map& samples, std::int64_t begin, std::int64_t end,
                                          std::int64_t parameter_set)
{
    constexpr bool all_values = std::is_same_v<R, all_t<long>>;
    query_result_cache<R> cache;
    const std::int64_t n = std::max<std::int64_t>(end - begin, 0);
    if (n > 0 && compute_first_records(statement, batch, samples, begin, end, parameter_set, cache)) {
        return cache;
    }
    // A new record's keys are the integer 0, the first alternative's
    // default.
    cache.records.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        R& record = cache.records[static_cast<std::size_t>(i)];
        if constexpr (all_values) {
            record.values.resize(group_value_count(statement));
        }
        record.row = batch.offset + begin + i;
    }
    if (n == 0) {
        return cache;
    }
    const auto range = morvenic_core::sample_range::slice(batch, begin, end);
    R* records = cache.records.data();
    evaluate_order_key(statement.order, range, samples, parameter_set, [records](std::size_t j, auto&& value) {
        records[j].value.template emplace<std::remove_cvref_t<decltype(value)>>(std::move(value));
    });
    if (query_core::is_set(statement.order_missing)) {
        const auto missing = evaluate_key(statement.order_missing, range, samples, parameter_set);
        for (std::size_t j = 0; j < missing.size(); ++j) {
            records[j].missing = missing[j] != 0;
        }
    }
    if constexpr (all_values) {
        evaluate_group_keys(
            statement, range, samples, parameter_set, [records](std::size_t j, std::size_t at, auto&& value) {
                records[j].values[at].template emplace<std::remove_cvref_t<decltype(value)>>(std::move(value));
            });
        if (query_core::is_set(statement.sample_weight)) {
            const auto weights = evaluate_key(statement.sample_weight, range, samples, parameter_set);
            for (std::size_t j = 0; j < weights.size(); ++j) {
                records[j].weight = weights[j];
            }
        }
    }
    cache.positions.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        cache.positions.push_back(i);
    }
    sort_positions(cache.records, cache.positions);
    return cache;
}

template <typename R>
async::promise<cache_list<R>>
compute_batch_caches(const async::queue& workers, std::shared_ptr<const query_core::statement> statement,
                     morvenic_core::batch batch, std::shared_ptr<const query_core::data_map> samples,
                     std::uint32_t parameter_sets, std::int64_t row_limit,
                     std::shared_ptr<const std::atomic<bool>> run_cancelled)
{
    auto span = open_computing_span();
    const std::int64_t rows = batch_rows(batch, row_limit);
    if (rows == 0 || parameter_sets == 0) {
        return async::make_fulfilled_promise(cache_list<R>(parameter_sets));
    }
    const std::int32_t threads = workers ? workers.thread_count() : 0;
    const chunk_plan plan = plan_chunks(rows, threads, false);
    if (plan.count == 0) {
        throw no_worker_threads(rows);
    }
    auto shared_batch = std::make_shared<const morvenic_core::batch>(std::move(batch));
    // Keys that are copied out, over rows enough for two parts, merge in
    // parts once every chunk is in, each chunk having put its records in its
    // sorted order while the worker was its own; the others merge pairwise
    // as chunks complete.
    const bool in_parts =
        orders_by_copied_keys(*statement) && static_cast<std::size_t>(rows) >= 2 * min_merge_part_rows;
    std::vector<async::promise<query_result_cache<R>>> merged;
    merged.reserve(parameter_sets);
    for (std::uint32_t k = 0; k < parameter_sets; ++k) {
        std::vector<async::promise<query_result_cache<R>>> chunks;
        chunks.reserve(static_cast<std::size_t>(plan.count));
        for (std::int64_t h = 0; h < plan.count; ++h) {
            const std::int64_t begin = h * plan.size;
            const std::int64_t end = std::min(begin + plan.size, rows);
            chunks.push_back(async::run_on_bg_queue(
                workers,
                [statement, shared_batch, samples, begin, end, k, run_cancelled, in_parts] {
                    // A chunk whose task starts after its run was cancelled
                    // computes nothing.
                    if (run_was_cancelled(run_cancelled)) {
                        throw async::operation_cancelled();
                    }
                    auto cache = compute_chunk_cache<R>(*statement, *shared_batch, *samples, begin, end, k);
                    if (in_parts) {
                        order_records_by_positions(cache);
                    }
                    return cache;
                },
                query_priority));
        }
        merged.push_back(in_parts ? merge_chunk_caches_in_parts(workers, std::move(chunks), query_priority)
                                  : merge_chunk_caches(std::move(chunks)));
    }
    return async::when_all(std::move(merged), impl::evaluation_target())
        .then(
            [span = std::move(span)](std::vector<query_result_cache<R>> caches) {
                span->end();
                return caches;
            },
            impl::evaluation_target());
}

template query_result_cache<all_t<long>> compute_chunk_cache<all_t<long>>(const query_core::statement&,
                                                                          const morvenic_core::batch&,
                                                                          const query_core::data_map&, std::int64_t,
                                                                          std::int64_t, std::int64_t);
template query_result_cache<order_t<long>> compute_chunk_cache<order_t<long>>(const query_core::statement&,
                                                                              const morvenic_core::batch&,
                                                                              const query_core::data_map&, std::int64_t,
                                                                              std::int64_t, std::int64_t);
template async::promise<cache_list<all_t<long>>>
compute_batch_caches<all_t<long>>(const async::queue&, std::shared_ptr<const query_core::statement>,
                                  morvenic_core::batch, std::shared_ptr<const query_core::data_map>, std::uint32_t,
                                  std::int64_t, std::shared_ptr<const std::atomic<bool>>);
template async::promise<cache_list<order_t<long>>>
compute_batch_caches<order_t<long>>(const async::queue&, std::shared_ptr<const query_core::statement>,
                                    morvenic_core::batch, std::shared_ptr<const query_core::data_map>, std::uint32_t,
                                    std::int64_t, std::shared_ptr<const std::atomic<bool>>);

} // namespace sqx::impl
