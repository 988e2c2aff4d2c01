/*
 * Lets a column index answer an ORDER BY instead of scoring every row, and runs WHERE lookups on
 * an index. The ORDER BY expression is reduced to the single column it reads, that name is matched
 * against the source columns, and the holder found there must accept the request. The top-k search
 * then waits for the DATA samples, asks the index, and turns each answer into records plus sorted
 * positions. The WHERE lookups follow the same chain of fetch first and index second, but hand
 * back the row sets unchanged.
 */
#include "sqx/flow/index_ordering.hpp"

#include <string>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "nd/values/eval.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/flow/referenced_samples.hpp"

namespace sqx::impl {

namespace {

// The one column the ORDER BY expression reads, or null.
const column_reference* single_column(const statement_references& references)
{
    // The pointer refers into `references`, so the caller has to keep that object in a local for
    // as long as it uses the column.
    return references.columns.size() == 1 ? &references.columns.front() : nullptr;
}

// The search goes on past a column of the right name when it has no holder or its holder refuses
// the request, so null means that no column of that name can serve.
std::shared_ptr<query_core::index_holder> serving_index(const query_core::top_k_request& request,
                                                        const heimdall::dataset_view& view, const std::string& name)
{
    for (const auto& column : view.column_views()) {
        if (column->name() != name) {
            continue;
        }
        if (auto holder = column->index_holder(); holder && holder->can_order_by(request)) {
            return holder;
        }
    }
    return nullptr;
}

// Score i of an evaluated score array whose rows each hold one or more
// values: the first value of row i.
float first_value_of_row(const nd::array& scores, std::uint64_t i, std::uint64_t per_row)
{
    // A `per_row` of 0 means the rows have no common width, so row i is looked up on its own.
    // Otherwise row i starts at flat index i * per_row: with 3 values a row, row 2 is read at
    // index 6.
    if (per_row != 0) {
        return scores.value<float>(i * per_row);
    }
    return scores[i].value<float>(0);
}

// Records stay in answer order and carry score and row together; the ordering lives in the
// positions, which index the records and not the dataset's rows.
order_cache to_order_cache(const query_core::query_result& answer)
{
    order_cache cache;
    const std::size_t n = answer.rows.size();
    if (n == 0) {
        // An empty answer returns before its scores are looked at. From here on n is at least 1,
        // which also keeps the modulo by `rows` below from dividing by zero.
        return cache;
    }
    // Arrays of ragged rows are read as they are: they cannot be evaluated
    // into one block.
    const nd::array scores = answer.scores.is_dynamic() ? answer.scores : nd::eval(answer.scores);
    // A zero-dimensional score array counts as no rows, so it ends in the exception below instead
    // of being indexed.
    const std::uint64_t rows = scores.ndim() == 0 ? 0 : scores.size();
    // Only missing scores are an error; scores beyond the last row are ignored.
    if (rows < n) {
        throw exception("The index returned " + std::to_string(rows) + " scores for " + std::to_string(n) + " rows.");
    }
    // Rows of one fixed width are read by flat index; ragged ones row by row.
    const std::uint64_t volume = scores.is_dynamic() ? 0 : scores.volume();
    // A volume of 12 over 4 rows gives 3 values a row. Ragged scores have volume 0 here, so they
    // get 0 and take the row-by-row read.
    const std::uint64_t per_row = volume != 0 && volume % rows == 0 ? volume / rows : 0;
    cache.records.reserve(n);
    cache.positions.reserve(n);
    std::size_t i = 0;
    // With exactly one contiguous float32 per row the values can be read straight from memory;
    // other types and layouts go through the converting read.
    if (per_row == 1 && scores.dtype() == nd::dtype::float32 && scores.is_contiguous()) {
        const auto values = scores.typed_data<float>();
        for (const long row : answer.rows) {
            cache.records.push_back({order_value(values[i++]), row});
        }
    } else {
        for (const long row : answer.rows) {
            cache.records.push_back({order_value(first_value_of_row(scores, i++, per_row)), row});
        }
    }
    // Positions start as 0 to n - 1 and are then sorted by score: scores 0.9, 0.1, 0.5 give
    // positions 1, 2, 0.
    for (std::size_t p = 0; p < n; ++p) {
        cache.positions.push_back(static_cast<std::int64_t>(p));
    }
    sort_positions(cache.records, cache.positions);
    return cache;
}

} // namespace

std::shared_ptr<query_core::index_holder> find_order_index_in_view(const query_core::top_k_request& request,
                                                                   const heimdall::dataset_view& view)
{
    const auto references = collect_references(request.order);
    const auto* column = single_column(references);
    return column == nullptr ? nullptr : serving_index(request, view, column->name);
}

std::shared_ptr<query_core::index_holder> find_order_index(const query_core::top_k_request& request,
                                                           const table& sources)
{
    const auto references = collect_references(request.order);
    const auto* column = single_column(references);
    if (column == nullptr) {
        return nullptr;
    }
    // A qualified column names one source: an index of a column of the same
    // name in another source would order the wrong rows.
    if (!column->table.empty()) {
        // An alias that is unknown, or whose source has no serving index, ends the search here
        // without trying the other sources.
        const auto source = sources.datasets.find(column->table);
        return source == sources.datasets.end() ? nullptr : serving_index(request, *source->second, column->name);
    }
    for (const auto& [alias, view] : sources.datasets) {
        if (auto holder = serving_index(request, *view, column->name)) {
            return holder;
        }
    }
    return nullptr;
}

async::promise<icm::vector<order_cache>> index_top_k(const std::vector<query_core::data_reference>& references,
                                                     const table& sources, query_core::top_k_request request,
                                                     std::shared_ptr<const icm::roaring> allowed_rows)
{
    auto fetched = fetch_referenced_samples(references, sources);
    auto index = find_order_index(request, sources);
    if (!index) {
        // The fetch was started before the index was looked up, so it is cancelled here, as nobody
        // will consume its samples.
        fetched.cancel();
        return async::make_error_promise<icm::vector<order_cache>>(
            std::make_exception_ptr(exception("No index can order by the query's ORDER BY expression.")));
    }
    // The continuation may run after this call has returned, so it owns the index, the request and
    // the row filter and touches neither `references` nor `sources`.
    return std::move(fetched).then(
        [index = std::move(index), request = std::move(request),
         allowed_rows = std::move(allowed_rows)](query_core::data_map values) {
            return index->top_k(request, values, allowed_rows)
                .then(
                    [](icm::vector<query_core::query_result> answers) {
                        return index_results_to_order_caches(std::move(answers));
                    },
                    async::targets::on_queue_or_here(async::general_bg_queue()));
        },
        async::targets::main_queue());
}

// An empty answer still adds an empty cache, so cache k always belongs to answer k. An exception
// from one answer abandons the whole batch.
icm::vector<order_cache> index_results_to_order_caches(icm::vector<query_core::query_result> answers)
{
    icm::vector<order_cache> caches;
    caches.reserve(answers.size());
    for (const auto& answer : answers) {
        caches.push_back(to_order_cache(answer));
    }
    return caches;
}

async::promise<icm::vector<icm::roaring>> run_text_index_search(async::promise<query_core::data_map> fetched,
                                                                std::shared_ptr<query_core::index_holder> index,
                                                                query_core::text_search_info info,
                                                                std::shared_ptr<heimdall::dataset_view> keep_alive)
{
    // The samples themselves are not used: the fetch only decides when the lookup runs and whether
    // it runs at all. `keep_alive` is captured purely to extend the view's lifetime.
    return std::move(fetched).then(
        [index = std::move(index), info = std::move(info), keep_alive = std::move(keep_alive)](query_core::data_map) {
            return index->run_query(info);
        },
        async::targets::main_queue());
}

async::promise<icm::vector<icm::roaring>> run_value_index_search(async::promise<query_core::data_map> fetched,
                                                                 std::shared_ptr<query_core::index_holder> index,
                                                                 query_core::inverted_index_search_info info,
                                                                 std::shared_ptr<heimdall::dataset_view> keep_alive)
{
    // Same chain as the text lookup; the type of `info` selects the index's value search.
    return std::move(fetched).then(
        [index = std::move(index), info = std::move(info), keep_alive = std::move(keep_alive)](query_core::data_map) {
            return index->run_query(info);
        },
        async::targets::main_queue());
}

} // namespace sqx::impl
