#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "async/promise.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/planner/filter/dynamic_filter.hpp"
#include "duckdb/storage/statistics/base_statistics.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_engine/pushdown/scan_datafile_skips.hpp"
#include "query_engine/pushdown/scan_top_rows.hpp"
#include "query_engine/pushdown/scan_value_bounds.hpp"
#include "query_engine/pushdown/scan_value_filters.hpp"
#include "query_engine/pushdown/string_list_match.hpp"
#include "query_engine/scan/scan_block_reads.hpp"
#include "query_engine/scan/scan_convert.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/session/engine_threads.hpp"

// The records DuckDB keeps for one `morvenic_scan` and the callbacks of the
// table function. The callbacks live at global scope, under the names the
// engine's plans and logs show.

namespace query_engine {

// The ORDER BY <similarity>(column, constant) ... LIMIT request the top-k pass
// hands to the scan. `limit` is the plan's limit plus its offset.
struct scan_similarity_order {
    std::int32_t column = 0;
    nd::array query;
    std::int64_t limit = 0;
    // "COSINE_SIMILARITY", "BM25_SIMILARITY" or "L2_NORM".
    std::string metric;
    bool descending = false;
};

// The ORDER BY <column> ... LIMIT request of the top-k pass.
struct scan_column_order {
    std::int32_t column = 0;
    std::int64_t limit = 0;
    bool descending = false;
};

// The first key of an ORDER BY ... LIMIT the top-n pass takes straight from
// the scan, whose rows nothing removes before the pass: a stored, plain
// number column. `count` is the limit plus the offset.
struct scan_top_order {
    std::int32_t column = 0;
    std::int64_t count = 0;
    bool descending = false;
};

// The bound the engine's top-n pass keeps on the column at chunk position
// `position` while it runs: a row the bound's comparison rejects cannot be
// among the rows the pass keeps. The scan reads the bound afresh for every
// block and tests it with the value filters, so that the other columns of
// the blocks it empties are never read.
struct scan_dynamic_bound {
    duckdb::idx_t position = 0;
    duckdb::LogicalType type;
    duckdb::shared_ptr<duckdb::DynamicFilterData> data;
};

// The source rows the index searches keep, one bit per row: row r is kept
// when bit r % 64 of words[r / 64] is set. Rows past the words are not.
struct selected_row_bits {
    std::vector<std::uint64_t> words;
    // The texts the searches read whole, per source column: the scan
    // converts these columns' kept rows from them.
    std::vector<std::pair<duckdb::column_t, std::shared_ptr<const stored_text_rows>>> texts;
};

// One index search of the scan: when run, a promise of row sets whose first
// element is the answer.
using scan_index_search = absl::AnyInvocable<async::promise<std::vector<icm::roaring>>()>;

} // namespace query_engine

// Made by the bind, owned by the engine's plan. `source` is not owned: it
// belongs to the session that registered it and outlives the query.
struct morvenic_scan_bind_data : duckdb::TableFunctionData {
    query_engine::scan_source* source = nullptr;
    // One per source column, in source order, as returned by the bind.
    std::vector<duckdb::LogicalType> column_types;
    std::optional<query_engine::scan_similarity_order> similarity_order;
    std::optional<query_engine::scan_column_order> column_order;
    // Set when no index order is: see "query_engine/scan_top_rows.hpp".
    std::optional<query_engine::scan_top_order> top_order;
    // Set by the complex-filter pushdown: the AND of the filters the scan
    // answers alone and of those the engine still applies above it.
    std::unique_ptr<duckdb::Expression> complex_filter;
    // The filters the scan answers alone (see scan_answers_text_filter),
    // taken out of the engine's plan, as every pushdown call found them: the
    // engine plans again with what is left, so none of them come back.
    std::vector<std::unique_ptr<duckdb::Expression>> answered_filters;
    // Per source column, the value bounds the statistics callback gave the
    // engine (the first ones it gave, every later call repeats them); the
    // scan checks every block it reads against them. Written while the query
    // is planned, read by the scan after.
    mutable std::vector<std::optional<query_engine::scan_column_bounds>> reported_bounds;
    // The source's row count taken before the first bounds were: those rows
    // are the ones every bound covers, so a scan planned with bounds reads no
    // row past them (-1 when no bounds were given).
    mutable std::int64_t bounded_rows = -1;
    // Per source column, the statistics the statistics callback made the
    // first time the engine asked (it asks several times while it plans a
    // query); every later call hands out a copy. Written while the query is
    // planned.
    mutable std::vector<std::optional<duckdb::BaseStatistics>> reported_statistics;
};

// One per scan operator, shared by every thread that scans. The mutable parts
// are `next_row` (atomic) and `row_selection` (written once under
// `selection_mutex`, published by `selection_made`).
struct morvenic_scan_global_state : duckdb::GlobalTableFunctionState {
    ~morvenic_scan_global_state() override;

    // The threads the scan runs on (`max_threads`).
    duckdb::idx_t MaxThreads() const override;

    // Set by the global initialisation: one for a scan of few rows, else as
    // many as its rows warrant (see "query_engine/engine_threads.hpp"). The
    // engine launches that many tasks when the scan's pipeline runs in
    // parallel, and one otherwise.
    duckdb::idx_t max_threads = 1;
    // The engine threads of the session's query, when a session runs this
    // database; it outlives the scan.
    query_engine::query_threads* query_threads = nullptr;
    // Set by the first scan call, which borrows helpers for the tasks the
    // engine queued beside it.
    std::atomic<bool> helpers_asked{false};
    // Position i of every scanned chunk holds the source column column_ids[i].
    std::vector<duckdb::column_t> column_ids;
    // When the pushed filters read columns the query does not take further:
    // position i of every output chunk is position projection_ids[i] of the
    // scanned chunk (see `morvenic_scan_local_state::scanned_columns`). Empty
    // when the output chunk is the scanned one.
    duckdb::vector<duckdb::column_t> projection_ids;
    icm::vector<query_engine::scan_index_search> index_searches;
    // Per source column, where the searches that read a text column whole
    // leave its rows (see `selected_row_bits::texts`).
    std::vector<std::pair<duckdb::column_t, std::shared_ptr<query_engine::read_rows_sink>>> read_columns;
    // The residual filter the scan evaluates itself; its column references are
    // positions in column_ids.
    std::unique_ptr<duckdb::Expression> filter_expression;
    // The top-n pass's bounds on plain number columns (their positions are
    // in filter_positions).
    std::vector<query_engine::scan_dynamic_bound> dynamic_bounds;
    // The chunk position of the bind data's top_order column, when the scan
    // narrows its rows to those the top-n pass may keep.
    std::optional<duckdb::idx_t> top_order_position;
    // The positions in column_ids that filter_expression, dynamic_bounds and
    // the top order read.
    std::unordered_set<std::int32_t> filter_positions;
    std::mutex selection_mutex;
    // When set, the scan emits exactly this view's rows, in its order.
    std::shared_ptr<heimdall::dataset_view> row_selection;
    // Set instead of row_selection when the searches keep many rows and no
    // order chooses them: the scan then reads the source's blocks in order
    // and keeps the rows set here (see `selected_row_bits`), converting the
    // texts of those rows only.
    std::shared_ptr<const query_engine::selected_row_bits> selected_rows;
    // Set, with release, once row_selection or selected_rows is (under
    // selection_mutex): every later scan call sees them by its acquire load
    // without taking the mutex, as each call of every thread would.
    std::atomic<bool> selection_made{false};
    // Each claim takes the next run of 2048-row blocks by atomic addition
    // (one block when the scan runs on one thread).
    std::atomic<std::int64_t> next_row{0};
    // When set, the only blocks (numbers of 2048-row blocks) the scan
    // produces: the others hold no row the pushed filters can keep (see
    // "query_engine/scan_datafile_skips.hpp"). Then each call claims the next
    // of these blocks, counted from 0 in `next_block`; `blocks_before[k]` is
    // the count of blocks in the runs before run k.
    std::optional<query_engine::block_runs> kept_blocks;
    std::vector<std::int64_t> blocks_before;
    std::atomic<std::int64_t> next_block{0};
    // The source's row count as the first scan call saw it (-1 before), so
    // that a dataset growing during the scan yields one contiguous run of
    // rows instead of skipping the rows added between two blocks.
    std::atomic<std::int64_t> source_rows{-1};
    // No projected column needs its values.
    bool no_fetch_columns = false;
};

namespace query_engine {

// The output positions one fill pass of the scan fills, and among them those
// whose values are read from their views.
struct scan_fill_pass {
    std::vector<duckdb::idx_t> positions;
    // The positions but the direct ones: their vectors are prepared per
    // block by looking their columns up again, while a direct one only
    // takes its rows.
    std::vector<duckdb::idx_t> looked_up_positions;
    std::vector<duckdb::idx_t> read_positions;
    // The read positions whose rows are copied straight into the vectors
    // (see `read_column_into`), with their columns; not in read_positions.
    std::vector<std::pair<duckdb::idx_t, scan_read_column>> direct;
    // The read positions converted from texts the searches read (see
    // `selected_row_bits::texts`), with those texts; not in read_positions.
    std::vector<std::pair<duckdb::idx_t, std::shared_ptr<const stored_text_rows>>> stored;
};

} // namespace query_engine

// One per scanning thread.
struct morvenic_scan_local_state : duckdb::LocalTableFunctionState {
    // The global state's filter_expression, split: its comparisons of a
    // numeric column with a constant, evaluated by the scan itself, and the
    // rest, which the executor evaluates (it refers to `executor_filter`).
    // After the first `fixed_value_filters`, the value filters of the
    // global state's dynamic bounds that are set, as they were for the
    // current block.
    std::vector<query_engine::scan_value_filter> value_filters;
    std::size_t fixed_value_filters = 0;
    bool has_dynamic_bounds = false;
    // This thread's best rows of the top order so far.
    std::unique_ptr<query_engine::scan_top_rows> top_rows;
    std::unique_ptr<duckdb::Expression> executor_filter;
    // Present only when the global state has a filter_expression that is not
    // all value filters.
    std::unique_ptr<duckdb::ExpressionExecutor> filter_executor;

    bool has_filter() const noexcept
    {
        return filter_executor != nullptr || !value_filters.empty() || has_dynamic_bounds || top_rows != nullptr;
    }
    // Set by the thread's first call: the columns filled before the filter
    // (all of them unless the filter reads only some), and those filled
    // after it for the blocks that keep a row.
    query_engine::scan_fill_pass first_pass;
    query_engine::scan_fill_pass second_pass;
    // The reads of the first pass, requested ahead; those of the second
    // pass are requested block by block.
    query_engine::scan_read_ahead reads;
    std::vector<query_engine::scan_read_column> second_pass_reads;
    // The chunk of every column in the global state's column_ids, filled and
    // filtered for each block when the output takes only some of them (its
    // projection_ids); unused otherwise.
    duckdb::DataChunk scanned_columns;
    // Per chunk position, the constant NULL vector the vectors of a virtual
    // or lost column there reference (made on first use).
    std::vector<std::unique_ptr<duckdb::Vector>> null_vectors;
    // The run of blocks this thread claimed last, [claimed_first,
    // claimed_end): block numbers, or ordinals among the kept blocks when the
    // pushed filters rule blocks out; those from claimed_next on are not
    // produced yet.
    std::int64_t claimed_first = 0;
    std::int64_t claimed_next = 0;
    std::int64_t claimed_end = 0;
    // The first ordinal of the run the last chunk produced belongs to: the
    // engine's batch index for it. The runs are disjoint and each is one
    // thread's, so the index grows with each run of this thread and a
    // parallel scan's rows keep their order in the result; the chunks of one
    // run share it, so the engine orders runs, not blocks.
    duckdb::idx_t batch_index = 0;
};

// The bind data of a scan of every column of `source`, whose engine types
// are the bind's return types.
duckdb::unique_ptr<morvenic_scan_bind_data> morvenic_scan_bind_source(query_engine::scan_source& source);
duckdb::unique_ptr<duckdb::FunctionData> morvenic_scan_bind(duckdb::ClientContext& context,
                                                            duckdb::TableFunctionBindInput& input,
                                                            duckdb::vector<duckdb::LogicalType>& return_types,
                                                            duckdb::vector<std::string>& names);
duckdb::unique_ptr<duckdb::NodeStatistics> morvenic_scan_cardinality(duckdb::ClientContext& context,
                                                                     const duckdb::FunctionData* bind_data);
duckdb::unique_ptr<duckdb::BaseStatistics> morvenic_scan_statistics(duckdb::ClientContext& context,
                                                                    const duckdb::FunctionData* bind_data,
                                                                    duckdb::column_t column_id);
duckdb::unique_ptr<duckdb::GlobalTableFunctionState> morvenic_scan_init_global(duckdb::ClientContext& context,
                                                                               duckdb::TableFunctionInitInput& input);
duckdb::unique_ptr<duckdb::LocalTableFunctionState> morvenic_scan_init_local(duckdb::ExecutionContext& context,
                                                                             duckdb::TableFunctionInitInput& input,
                                                                             duckdb::GlobalTableFunctionState* global);
// The same local state for a scan the caller runs itself: it needs the
// client alone, so no thread context (and its profiler) is made for it.
duckdb::unique_ptr<duckdb::LocalTableFunctionState>
morvenic_scan_local_state_for(duckdb::ClientContext& client, duckdb::TableFunctionInitInput& input,
                              duckdb::GlobalTableFunctionState* global);
// Row production: the next block of up to 2048 rows, or 0 rows at the end.
void morvenic_scan_function(duckdb::ClientContext& context, duckdb::TableFunctionInput& input,
                            duckdb::DataChunk& output);
// The batch index of the chunk the local state produced last.
duckdb::OperatorPartitionData morvenic_scan_partition_data(duckdb::ClientContext& context,
                                                           duckdb::TableFunctionGetPartitionInput& input);
// The engine's empty column, so that a query needing no column reads none.
duckdb::virtual_column_map_t morvenic_scan_virtual_columns(duckdb::ClientContext& context,
                                                           duckdb::optional_ptr<duckdb::FunctionData> bind_data);
// Complex filters the scan takes over (moved into bind_data.complex_filter).
void morvenic_scan_pushdown_complex_filter(duckdb::ClientContext& context, duckdb::LogicalGet& get,
                                           duckdb::FunctionData* bind_data,
                                           duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>& filters);

// Computes state.row_selection (or state.selected_rows) once per scan from
// the index searches and the order requests; returns at once (without the
// lock) when there are none.
// Blocks the calling scan thread until the selection exists.
void morvenic_scan_ensure_row_selection(const morvenic_scan_bind_data& bind_data, morvenic_scan_global_state& state);

namespace query_engine {

// Turns the engine's pushed TableFilterSet (and bind_data.complex_filter)
// into state.index_searches, state.filter_expression and
// state.filter_positions. Called by init_global after column_ids is set.
void translate_pushed_filters(duckdb::ClientContext& context, morvenic_scan_global_state& state,
                              const morvenic_scan_bind_data& bind_data, const duckdb::TableFunctionInitInput& input);

// Appends to state.index_searches a text-pattern match for each LIKE test
// (the engine's prefix, suffix and contains, and `~~`) among the AND-ed
// parts of bind_data.complex_filter whose column is one a string-list match
// may read, and a search keeping no row for such a test of a column the
// source has lost. Called by translate_pushed_filters.
void add_text_pattern_searches(morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data);

// Whether the scan alone answers `filter`, one of the engine's complex
// filters with its columns rewritten to source ids: a LIKE test that
// add_text_pattern_searches turns into a match giving exactly the rows the
// engine keeps (NULL rows never among them), over a column the match may
// read. What decides it is fixed for the source, so the scan makes that
// match whenever it runs, and the engine need not test the rows again.
bool scan_answers_text_filter(const duckdb::Expression& filter, const scan_source& source);

// Whether the string-list and text-pattern matches may read source column
// c: a stored VARCHAR column, not JSON, no link, list, binary, video or
// opaque column, and no row still pending (those the matches cannot see).
bool is_matchable_text_column(const scan_source& source, int c);

// The table function `morvenic_scan(UBIGINT)` with every callback above,
// projection and filter pushdown on.
duckdb::TableFunction make_morvenic_scan_function();

} // namespace query_engine
