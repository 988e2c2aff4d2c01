/*
 * Chooses how the rows of a statement reach its computation and starts that road, returning a
 * promise without waiting. prepare_road first gathers the row count, samples, combined view and
 * number of parameter sets; choose_road then picks between a placeholder batch, one read of the
 * whole view and a stream of batches sized from memory. The filter form also tries a shortcut that
 * reads only the rows the block bounds leave possible. The samples promise is moved into whichever
 * road runs, so the road must be settled before that promise is touched.
 */
#include "sqx/flow/fetch_planning.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/system_resources.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/flow/block_skips.hpp"
#include "sqx/flow/compute_batch.hpp"
#include "sqx/flow/evaluate_predicates.hpp"
#include "sqx/flow/fetch_handoff.hpp"
#include "sqx/flow/referenced_samples.hpp"
#include "sqx/flow/stream_compute.hpp"

namespace sqx::impl {
namespace {

constexpr std::int32_t query_priority = std::numeric_limits<std::int32_t>::max();

// The road a statement's rows take.
enum class road { no_fetch, one_batch, streaming };

// Empty input is tested first, so the other roads start with at least one column and a row count
// that is not zero. A missing pool counts as zero workers and therefore reads the whole view: 3
// workers give one_batch, 4 give streaming.
road choose_road(const heimdall::dataset_view& view, std::int64_t rows, const fetch_environment& environment)
{
    if (view.columns_count() == 0 || rows == 0) {
        return road::no_fetch;
    }
    // A small pool reads the whole view at once instead of planning batches.
    return environment.worker_count() <= 3 ? road::one_batch : road::streaming;
}

// Stands in for the rows when nothing has to be read: one unnamed column of
// `rows` rows without data.
morvenic_core::batch placeholder_batch(std::int64_t rows)
{
    morvenic_core::batch batch;
    batch.columns.push_back({"", nd::impl::make_dynamic_repeated_array(nd::array(), static_cast<std::size_t>(rows))});
    batch.offset = 0;
    return batch;
}

// The sum starts at 1 so that it is never zero, and a negative estimate counts as nothing:
// estimates of 100, -1 and 50 give 151.
std::uint64_t view_bytes(const heimdall::dataset_view& view)
{
    std::uint64_t bytes = 1;
    for (const auto& column : view.column_views()) {
        bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(column->estimated_bytes(), 0));
    }
    return bytes;
}

std::int64_t streamed_batch_size(const heimdall::dataset_view& view, std::int64_t rows, bool filter_form,
                                 const fetch_environment& environment)
{
    const auto plan = plan_batch_size(environment.total_memory, view_bytes(view), rows, filter_form);
    base::logger_registry::log(base::log_level::debug, base::logger_names::sqx,
                               "calculated vs actual batch sizes: {} {}", plan.calculated, plan.actual);
    return plan.actual;
}

// What the three roads share: the steps before the choice of the road.
struct road_inputs {
    std::int64_t rows = 0;
    async::promise<query_core::data_map> samples;
    std::shared_ptr<heimdall::dataset_view> view;
    std::uint32_t parameter_sets = 1;
};

// The samples are requested before the road is chosen because each road consumes them. The row
// count is that of the shortest source, so a column of the view may be longer than it. A scalar
// parameter array fails here, before any column is read.
road_inputs prepare_road(const parsing_context& context, const table& sources)
{
    road_inputs inputs;
    inputs.rows = statement_row_count(sources);
    inputs.samples = fetch_referenced_samples(context.data_calls, sources);
    inputs.view = make_combined_view(sources, context.columns);
    inputs.parameter_sets = parameter_set_count(context.parameters);
    return inputs;
}

// A WHERE whose block bounds leave at most one row in this many, in at most
// so many runs, reads and evaluates only those rows, on the thread the reads
// complete on: reading every row and waking the workers to compare them
// would cost far more than the rows left.
constexpr std::int64_t kept_rows_share = 8;
// Each run costs one request per column, so this bounds the number of small reads: 64 runs over 5
// columns make 320 requests.
constexpr std::size_t most_kept_runs = 64;

// Every column of `view` over rows [first, end) (`end` null: each over its
// own length), as one batch whose first row is `first`; the columns named
// in `raw_columns` are read as stored bytes. The columns' reads are joined on
// `join`.
async::promise<morvenic_core::batch> fetch_view_columns(const heimdall::dataset_view& view, std::int64_t first,
                                                        std::optional<std::int64_t> end,
                                                        const std::set<std::string, std::less<>>& raw_columns,
                                                        const storage::fetch_options& options,
                                                        async::continuation_target join)
{
    const auto sources = view.column_views();
    std::vector<async::promise<morvenic_core::batch_column>> columns;
    columns.reserve(sources.size());
    for (const auto& column : sources) {
        // Copied out first, because the test against raw_columns needs the name before the
        // continuation takes it over.
        std::string name = column->name();
        const std::int64_t last = end ? *end : column->size();
        auto values = raw_columns.contains(name) ? column->request_range_bytes(first, last, options)
                                                 : column->request_range(first, last, options, nullptr);
        columns.push_back(std::move(values).then(
            [name = std::move(name)](nd::array&& data) mutable {
                return morvenic_core::batch_column{std::move(name), std::move(data)};
            },
            async::targets::here()));
    }
    // The join target settles where the work after the last read runs; building the batch and
    // whatever is attached with here() then follow on from it.
    return async::when_all(std::move(columns), std::move(join))
        .then(
            [first](std::vector<morvenic_core::batch_column>&& joined) {
                morvenic_core::batch batch;
                batch.columns.reserve(joined.size());
                for (auto& column : joined) {
                    batch.columns.push_back(std::move(column));
                }
                // Positions inside the batch count from 0, and this ties them back to rows of the
                // view: position 5 of a batch read from row 4096 is row 4101.
                batch.offset = first;
                return batch;
            },
            async::targets::here());
}

// Every column of `view` over rows [first, end), as one batch whose first
// row is `first`, joined where the reads complete.
async::promise<morvenic_core::batch> fetch_view_rows(const heimdall::dataset_view& view, std::int64_t first,
                                                     std::int64_t end)
{
    storage::fetch_options options;
    options.priority = query_priority;
    return fetch_view_columns(view, first, end, {}, options, async::targets::here());
}

// The filter road over the kept runs alone: each run read as a batch of its
// own and evaluated where the reads complete, every other bit left clear.
async::promise<bit_vector_list> compute_kept_rows(const row_runs& kept, filter_computation computation,
                                                  async::promise<query_core::data_map> samples)
{
    // The reads of all the runs are issued before any run is evaluated. The view is used here,
    // while the computation is still in hand; the continuation then owns the computation and so
    // keeps the view alive until the reads are done.
    std::vector<async::promise<morvenic_core::batch>> batches;
    batches.reserve(kept.size());
    for (const auto& [first, end] : kept) {
        batches.push_back(fetch_view_rows(*computation.view, first, end));
    }
    return async::combine_on(async::targets::here(), async::when_all(std::move(batches), async::targets::here()),
                             std::move(samples))
        .then(
            [computation = std::move(computation)](
                std::tuple<std::vector<morvenic_core::batch>, query_core::data_map>&& fetched) {
                auto& [read, data] = fetched;
                const auto shared_samples = std::make_shared<const query_core::data_map>(std::move(data));
                const auto filter = computation.where->batch_f();
                for (auto& batch : read) {
                    // Tested before each run, so a cancel takes effect between runs, and the throw
                    // fails the promise instead of delivering partly filled bits.
                    if (run_was_cancelled(computation.run_cancelled)) {
                        throw async::operation_cancelled();
                    }
                    // Must be taken before the next statement moves the batch into the chunk. The
                    // chunk's positions run from 0 up to this count, while the batch's offset
                    // holds the first row of the run.
                    const auto rows = batch_rows(batch, std::numeric_limits<std::int64_t>::max());
                    predicate_chunk chunk{filter, std::make_shared<const morvenic_core::batch>(std::move(batch)),
                                          shared_samples, icm::index_mapping_t<long>::slice(0, rows, 1),
                                          computation.run_cancelled};
                    // The runs are evaluated one after another into the same bit vectors, so two
                    // runs that meet within one word of bits never write it at the same time.
                    evaluate_predicates(chunk, *computation.bits);
                }
                // The finished list is moved out of the shared storage, which avoids copying P
                // vectors of n bits each.
                bit_vector_list out = std::move(*computation.bits);
                computation.bits->clear();
                return out;
            },
            async::targets::here());
}

// The runs the WHERE's block bounds keep, when they are few enough for the
// kept road.
std::optional<row_runs> few_kept_rows(const query_core::generic_functor<nd::array>& where, heimdall::dataset_view& view,
                                      std::int64_t rows)
{
    // An empty optional here, as from the tests below, sends the caller on to the ordinary roads.
    // It differs from an empty list of runs, which means that no row can match and passes both
    // tests.
    auto kept = rows_kept_by_block_bounds(where.expression(), view, rows);
    if (!kept || kept->size() > most_kept_runs) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    for (const auto& [first, end] : *kept) {
        count += end - first;
    }
    // The division rounds down: of 1000 rows at most 125 may be kept, and with fewer than 8 rows
    // only a count of zero passes.
    if (count > rows / kept_rows_share) {
        return std::nullopt;
    }
    return kept;
}

// Moves the entries one by one in their order, so entry k still belongs to parameter set k.
template <typename T>
icm::vector<T> to_system_vector(std::vector<T>&& list)
{
    icm::vector<T> out;
    out.reserve(list.size());
    for (auto& item : list) {
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

fetch_environment fetch_environment::current()
{
    return {async::general_bg_queue(), base::recent_total_memory()};
}

// Never negative: no pool, or a pool reporting a negative count, gives 0, so choose_road can
// compare the number directly.
std::int32_t fetch_environment::worker_count() const
{
    return workers ? std::max(workers.thread_count(), 0) : 0;
}

// Divides half of the memory by the estimated cost of a row, which is the row's share of the
// view's bytes plus the overhead of the result form. With 1000000 bytes of memory and 1000 rows of
// 8000 bytes in total, the filter form costs 328 bytes a row, so calculated is 1524 and actual is
// raised to 1536; the cache form costs 488 bytes a row and gives 1024 for both.
batch_size_plan plan_batch_size(std::uint64_t total_memory, std::uint64_t view_bytes, std::int64_t rows,
                                bool filter_form)
{
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 1));
    const std::uint64_t overhead = filter_form ? filter_row_overhead : cache_row_overhead;
    const std::uint64_t per_row = std::max<std::uint64_t>((view_bytes + overhead * n) / n, 1);
    batch_size_plan plan;
    // Halving the memory first also keeps the quotient within the signed range, so the cast cannot
    // turn it negative.
    plan.calculated = static_cast<std::int64_t>((total_memory >> 1) / per_row);
    // A row estimated beyond half of the memory still streams, one row (one
    // word of filter bits) at a time.
    std::int64_t actual = std::clamp<std::int64_t>(plan.calculated, 1, max_batch_rows);
    if (filter_form) {
        // Rounds up to the next multiple of 64: 1 becomes 64, and 64 stays. max_batch_rows is
        // itself such a multiple (31250 times 64), so the rounding cannot pass the cap; changing
        // the cap to another kind of number would break that.
        actual = (actual + 63) & ~std::int64_t{63};
    }
    plan.actual = actual;
    return plan;
}

// Sources of 100 and 80 rows give 80, since a row must exist in each of them. A null view counts
// as length 0 and so empties the whole statement.
std::int64_t statement_row_count(const table& sources)
{
    if (sources.datasets.empty()) {
        return 0;
    }
    std::int64_t rows = std::numeric_limits<std::int64_t>::max();
    for (const auto& [alias, view] : sources.datasets) {
        rows = std::min(rows, view ? heimdall::dataset_length(*view) : 0);
    }
    return rows;
}

// The null test comes first because a null array means one set without parameters, whereas an
// array of length 0 gives 0 sets and so an empty result list.
std::uint32_t parameter_set_count(const nd::array& parameters)
{
    if (parameters.is_null()) {
        return 1;
    }
    return static_cast<std::uint32_t>(parameters.size());
}

// The columns are taken by value and moved into the view's list; prepare_road passes a const
// context's columns, so the context keeps its own list. The sources serve as the chained views,
// whether or not one of their columns is selected.
std::shared_ptr<heimdall::dataset_view> make_combined_view(const table& sources,
                                                           std::vector<std::shared_ptr<heimdall::column_view>> columns)
{
    heimdall_common::view_list views;
    views.reserve(sources.datasets.size());
    for (const auto& [alias, view] : sources.datasets) {
        views.push_back(view);
    }
    heimdall_common::column_list list;
    list.reserve(columns.size());
    for (auto& column : columns) {
        list.push_back(std::move(column));
    }
    return std::make_shared<heimdall_common::multiple_chained_dataset>(std::move(views), std::move(list));
}

async::promise<morvenic_core::batch> fetch_whole_view(const heimdall::dataset_view& view, std::int32_t priority,
                                                      const std::set<std::string, std::less<>>& raw_columns,
                                                      const storage::fetch_options& options)
{
    // The options are copied so that the priority argument can replace the one they carry; the
    // other settings reach the reads unchanged.
    storage::fetch_options read_options = options;
    read_options.priority = priority;
    return fetch_view_columns(view, 0, std::nullopt, raw_columns, read_options, impl::evaluation_target());
}

async::promise<bit_vector_list> run_impl_bit_vector(const query_core::generic_functor<nd::array>& where,
                                                    const parsing_context& context, table& sources)
{
    // The pool and memory figure are looked up anew for each statement, so nothing is cached
    // between calls.
    return run_impl_bit_vector(where, context, sources, fetch_environment::current());
}

async::promise<bit_vector_list> run_impl_bit_vector(const query_core::generic_functor<nd::array>& where,
                                                    const parsing_context& context, table& sources,
                                                    const fetch_environment& environment)
{
    auto inputs = prepare_road(context, sources);
    filter_computation computation;
    computation.workers = environment.workers;
    // The predicate is copied into shared ownership because the continuations can run after this
    // call has returned and the caller's reference has ended.
    computation.where = std::make_shared<const query_core::generic_functor<nd::array>>(where);
    computation.run_cancelled = context.run_cancelled;
    computation.view = inputs.view;
    // Allocated at full size up front, one vector per parameter set with one bit per row, so the
    // parts of the computation can fill their own rows in any order.
    computation.bits = std::make_shared<bit_vector_list>(inputs.parameter_sets,
                                                         icm::bit_vector(static_cast<std::size_t>(inputs.rows)));
    const road chosen = choose_road(*inputs.view, inputs.rows, environment);
    if (chosen != road::no_fetch) {
        // Tried for both reading roads, ahead of the batch planning. The samples are moved only
        // when the shortcut is taken, so they are still available to the switch below when it is
        // not.
        if (const auto kept = few_kept_rows(where, *inputs.view, inputs.rows)) {
            return compute_kept_rows(*kept, std::move(computation), std::move(inputs.samples));
        }
    }
    switch (chosen) {
    case road::no_fetch: {
        log_fetch_time(0.0f);
        auto fetched =
            async::combine_on(impl::evaluation_target(), async::make_fulfilled_promise(placeholder_batch(inputs.rows)),
                              std::move(inputs.samples));
        // The zero fetch time has been logged above, so no start time is handed on.
        return compute_after_fetch(std::move(fetched), std::move(computation), std::nullopt);
    }
    case road::one_batch: {
        // Taken before the reads are issued, so that the measured time includes issuing them.
        const auto start = std::chrono::steady_clock::now();
        auto fetched =
            async::combine_on(impl::evaluation_target(), fetch_whole_view(*inputs.view, query_priority, {}, {}),
                              std::move(inputs.samples));
        return compute_after_fetch(std::move(fetched), std::move(computation), start);
    }
    case road::streaming:
    default: {
        // The filter form asks for batches in multiples of 64 rows, so each batch begins on a word
        // boundary of the bit vectors and neighbouring batches do not share a word.
        const auto batch_size = streamed_batch_size(*inputs.view, inputs.rows, true, environment);
        return stream_and_compute(std::move(inputs.samples), std::move(computation), batch_size);
    }
    }
}

template <typename R>
async::promise<cache_list<R>> run_impl(const query_core::statement& statement, const parsing_context& context,
                                       table& sources)
{
    return run_impl<R>(statement, context, sources, fetch_environment::current());
}

// Follows the same steps as the filter form, with two differences: there is no shortcut over kept
// runs, and the road without reads queues its computation. The statement is copied into shared
// ownership because the work outlives this call.
template <typename R>
async::promise<cache_list<R>> run_impl(const query_core::statement& statement, const parsing_context& context,
                                       table& sources, const fetch_environment& environment)
{
    auto inputs = prepare_road(context, sources);
    cache_computation computation;
    computation.workers = environment.workers;
    computation.statement = std::make_shared<const query_core::statement>(statement);
    computation.view = inputs.view;
    computation.parameter_sets = inputs.parameter_sets;
    // The whole-view read fetches each column over its own length, which can exceed the
    // statement's rows, so this limit is what keeps the surplus out of the caches.
    computation.row_limit = inputs.rows;
    computation.run_cancelled = context.run_cancelled;
    switch (choose_road(*inputs.view, inputs.rows, environment)) {
    case road::no_fetch: {
        log_fetch_time(0.0f);
        auto fetched =
            async::combine_on(impl::evaluation_target(), async::make_fulfilled_promise(placeholder_batch(inputs.rows)),
                              std::move(inputs.samples));
        // With no column to read the inputs may be ready at once, so the computation goes to the
        // pool as a task instead of running inside the continuation.
        return queue_compute_after_fetch<R>(std::move(fetched), std::move(computation));
    }
    case road::one_batch: {
        const auto start = std::chrono::steady_clock::now();
        auto fetched =
            async::combine_on(impl::evaluation_target(), fetch_whole_view(*inputs.view, query_priority, {}, {}),
                              std::move(inputs.samples));
        return compute_after_fetch<R>(std::move(fetched), std::move(computation), start);
    }
    case road::streaming:
    default: {
        // No rounding to 64 here, because the caches are not packed into words of bits; the size
        // can be any number from 1 to max_batch_rows.
        const auto batch_size = streamed_batch_size(*inputs.view, inputs.rows, false, environment);
        return stream_and_compute<R>(std::move(inputs.samples), std::move(computation), batch_size);
    }
    }
}

// Both overloads are instantiated for each of the two result types, matching the extern
// declarations in the header; another type would compile in a caller but fail to link.
template async::promise<cache_list<all_t<long>>> run_impl<all_t<long>>(const query_core::statement&,
                                                                       const parsing_context&, table&);
template async::promise<cache_list<order_t<long>>> run_impl<order_t<long>>(const query_core::statement&,
                                                                           const parsing_context&, table&);
template async::promise<cache_list<all_t<long>>>
run_impl<all_t<long>>(const query_core::statement&, const parsing_context&, table&, const fetch_environment&);
template async::promise<cache_list<order_t<long>>>
run_impl<order_t<long>>(const query_core::statement&, const parsing_context&, table&, const fetch_environment&);

async::promise<icm::vector<query_result_cache<all_t<long>>>>
compute_all_rows(const query_core::statement& statement, const parsing_context& context, table& sources)
{
    // The conversion is a short step of moves, so it runs wherever the caches complete instead of
    // being sent to another thread.
    return run_impl<all_t<long>>(statement, context, sources)
        .then([](cache_list<all_t<long>>&& caches) { return to_system_vector(std::move(caches)); },
              async::targets::here());
}

async::promise<icm::vector<query_result_cache<order_t<long>>>>
compute_order_results(const query_core::statement& statement, const parsing_context& context, table& sources)
{
    return run_impl<order_t<long>>(statement, context, sources)
        .then([](cache_list<order_t<long>>&& caches) { return to_system_vector(std::move(caches)); },
              async::targets::here());
}

async::promise<icm::vector<icm::bit_vector>> compute_filter_bits(const query_core::generic_functor<nd::array>& where,
                                                                 const parsing_context& context, table& sources)
{
    // Set-up errors are thrown from the inner call before there is a promise to attach to, so
    // callers must expect both a throw and a failed promise.
    return run_impl_bit_vector(where, context, sources)
        .then([](bit_vector_list&& bits) { return to_system_vector(std::move(bits)); }, async::targets::here());
}

} // namespace sqx::impl
