// Row production of morvenic_scan: each call fills the output chunk with the
// next block of up to 2048 rows that the residual filter keeps.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "async/post_to_main_queue.hpp"
#include "async/promise.hpp"
#include "async/when_all.hpp"
#include "duckdb/common/types/selection_vector.hpp"
#include "query_engine/messages.hpp"
#include "query_engine/scan_convert.hpp"
#include "query_engine/scan_records.hpp"
#include "query_engine/scan_references.hpp"
#include "storage/records.hpp"

namespace {

using duckdb::idx_t;

constexpr std::int64_t block_rows = STANDARD_VECTOR_SIZE;
constexpr duckdb::column_t first_virtual_column = duckdb::column_t(1) << 31;

// The columns of one block whose values are being read.
struct pending_reads {
    std::vector<idx_t> positions;
    std::vector<async::promise<nd::array>> reads;
};

struct scan_call {
    const morvenic_scan_bind_data& bind;
    morvenic_scan_global_state& state;
    duckdb::DataChunk& output;

    const query_engine::scan_source& source() const { return *bind.source; }

    // Rows [start, start + count) of the column, read on the main queue with
    // both bounds clamped to the column's length.
    async::promise<nd::array> fetch(std::shared_ptr<heimdall::column_view> column, std::int64_t start) const
    {
        const std::int64_t length = column->size();
        const std::int64_t end = std::clamp<std::int64_t>(start + static_cast<std::int64_t>(output.size()), 0, length);
        const std::int64_t first = std::clamp<std::int64_t>(start, 0, end);
        return async::post_to_main_queue([column = std::move(column), first, end]() {
            storage::fetch_options options;
            options.priority = 2147483647;
            return column->request_range(first, end, options, nullptr);
        });
    }

    void fill_column(idx_t position, std::int64_t start, pending_reads& pending) const
    {
        auto& vector = output.data[position];
        vector.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
        const auto id = state.column_ids[position];
        // Virtual columns and columns the dataset has lost are NULL.
        if (id >= first_virtual_column || !source().has_column(static_cast<int>(id))) {
            vector.SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
            duckdb::ConstantVector::SetNull(vector, true);
            return;
        }
        const int c = static_cast<int>(id);
        // A sequence of links is a list of values, not one reference.
        const bool single_cell = vector.GetType().InternalType() == duckdb::PhysicalType::VARCHAR;
        if (single_cell && source().column_is_video(c)) {
            morvenic_scan_write_video_references(bind, state, position, start, vector, output.size());
            return;
        }
        if (single_cell && source().column_is_link(c)) {
            morvenic_scan_write_link_references(bind, state, position, start, vector, output.size());
            return;
        }
        auto column = state.row_selection ? state.row_selection->get_column_view(c) : source().column(c);
        pending.positions.push_back(position);
        pending.reads.push_back(fetch(std::move(column), start));
    }

    // Waits for every read of the block together, then converts each column
    // on this thread: the chunk is this worker's alone.
    void finish(pending_reads& pending, std::int64_t start) const
    {
        if (pending.reads.empty()) {
            return;
        }
        auto samples = async::to_std_future(async::when_all(std::move(pending.reads))).get();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const auto position = pending.positions[k];
            morvenic_scan_convert_samples(source(), static_cast<int>(state.column_ids[position]), start, samples[k],
                                          output.data[position], output.size());
        }
        pending.positions.clear();
        pending.reads.clear();
    }

    bool is_filter_position(idx_t position) const
    {
        return state.filter_positions.contains(static_cast<std::int32_t>(position));
    }
};

// The source's row count, taken once per scan by whichever call asks first.
std::int64_t source_rows(morvenic_scan_global_state& state, const query_engine::scan_source& source)
{
    std::int64_t rows = state.source_rows.load();
    if (rows < 0) {
        std::int64_t expected = -1;
        const std::int64_t now = std::max<std::int64_t>(source.row_count(), 0);
        rows = state.source_rows.compare_exchange_strong(expected, now) ? now : expected;
    }
    return rows;
}

bool needs_fetch(const query_engine::scan_source& source, duckdb::column_t id)
{
    return id >= first_virtual_column || source.column_needs_fetch(static_cast<int>(id));
}

} // namespace

void morvenic_scan_function(duckdb::ClientContext&, duckdb::TableFunctionInput& input, duckdb::DataChunk& output)
{
    const auto& bind = input.bind_data->Cast<morvenic_scan_bind_data>();
    auto& state = input.global_state->Cast<morvenic_scan_global_state>();
    auto& local = input.local_state->Cast<morvenic_scan_local_state>();
    const auto& source = *bind.source;
    const scan_call call{bind, state, output};

    // With a filter on some columns only (and no index search), the other
    // columns are read only for blocks that keep a row.
    bool two_phase = false;
    if (local.filter_executor && !state.filter_positions.empty() && !state.no_fetch_columns &&
        state.index_searches.empty()) {
        for (idx_t i = 0; i < state.column_ids.size(); ++i) {
            if (needs_fetch(source, state.column_ids[i]) && !call.is_filter_position(i)) {
                two_phase = true;
                break;
            }
        }
    }
    pending_reads pending;
    for (;;) {
        if (query_engine::interrupt_requested()) {
            return;
        }
        morvenic_scan_ensure_row_selection(bind, state);
        const std::int64_t num_rows = state.row_selection ? state.row_selection->size() : source_rows(state, source);
        const std::int64_t start = state.next_row.fetch_add(block_rows);
        if (start == 0) {
            query_engine::log_message(1,
                                      "pg_morvenic scan[start]: table=%s num_rows=%lld idx_search=%d "
                                      "td_committed_rows~=%lld td_uncommitted_buffer_rows=%lld",
                                      source.table_name().c_str(), static_cast<long long>(num_rows),
                                      state.index_searches.empty() ? 0 : 1,
                                      static_cast<long long>(source.scan_row_count()),
                                      static_cast<long long>(source.pending_row_count()));
        }
        if (start >= num_rows) {
            output.SetCardinality(0);
            return;
        }
        output.SetCardinality(static_cast<idx_t>(std::min(num_rows - start, block_rows)));

        std::vector<idx_t> second_pass;
        if (!state.no_fetch_columns) {
            for (idx_t i = 0; i < state.column_ids.size(); ++i) {
                if (!needs_fetch(source, state.column_ids[i])) {
                    continue;
                }
                if (two_phase && !call.is_filter_position(i)) {
                    second_pass.push_back(i);
                    continue;
                }
                call.fill_column(i, start, pending);
            }
        }
        call.finish(pending, start);
        if (!local.filter_executor) {
            return;
        }
        duckdb::SelectionVector selection(output.size());
        const idx_t kept = local.filter_executor->SelectExpression(output, selection);
        if (kept == 0) {
            // The filter emptied the block: go on with the next one in the
            // same call, with the chunk's vectors and string heaps reset.
            output.Reset();
            continue;
        }
        for (const auto i : second_pass) {
            call.fill_column(i, start, pending);
        }
        call.finish(pending, start);
        if (kept != output.size()) {
            output.Slice(selection, kept);
        }
        return;
    }
}

duckdb::virtual_column_map_t morvenic_scan_virtual_columns(duckdb::ClientContext&,
                                                           duckdb::optional_ptr<duckdb::FunctionData>)
{
    // Offering the empty column lets a query that needs no column (count(*))
    // project it instead of a real column, which would be read for nothing.
    duckdb::virtual_column_map_t columns;
    columns.insert({duckdb::COLUMN_IDENTIFIER_EMPTY, duckdb::TableColumn("", duckdb::LogicalType::BOOLEAN)});
    return columns;
}

namespace query_engine {

duckdb::TableFunction make_morvenic_scan_function()
{
    duckdb::TableFunction function("morvenic_scan", {duckdb::LogicalType::UBIGINT}, morvenic_scan_function,
                                   morvenic_scan_bind, morvenic_scan_init_global, morvenic_scan_init_local);
    function.statistics = morvenic_scan_statistics;
    function.cardinality = morvenic_scan_cardinality;
    function.pushdown_complex_filter = morvenic_scan_pushdown_complex_filter;
    function.projection_pushdown = true;
    function.filter_pushdown = true;
    function.get_virtual_columns = morvenic_scan_virtual_columns;
    return function;
}

} // namespace query_engine
