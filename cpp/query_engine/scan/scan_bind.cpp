// The morvenic_scan callbacks the engine calls before the first row: bind,
// cardinality, statistics and the global and local initialisation.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/system_resources.hpp"
#include "duckdb/common/allocator.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception/binder_exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "duckdb/storage/statistics/base_statistics.hpp"
#include "duckdb/storage/statistics/node_statistics.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "query_engine/scan/scan_source_registry.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/messages.hpp"

namespace {

// Column ids of 2^31 and above are the engine's virtual columns.
constexpr duckdb::column_t first_virtual_column = duckdb::column_t(1) << 31;

query_engine::scan_source& resolve_source(duckdb::ClientContext& context, const duckdb::TableFunctionBindInput& input)
{
    if (input.inputs.empty() || input.inputs[0].IsNull()) {
        throw std::invalid_argument("the scan source identity is NULL");
    }
    const auto id = input.inputs[0].GetValue<std::uint64_t>();
    auto* source = query_engine::find_scan_source(duckdb::DatabaseInstance::GetDatabase(context), id);
    if (source == nullptr) {
        throw std::invalid_argument(fmt::format("{} is not the identity of a scan source of this session", id));
    }
    return *source;
}

void check_schema_drift(const query_engine::scan_source& source, const duckdb::TableFunctionInitInput& input)
{
    const auto& view = source.dataset_view();
    if (!view) {
        return;
    }
    const auto schema_columns = view->schema()->size();
    std::unordered_set<duckdb::column_t> filter_columns;
    if (input.filters) {
        for (const auto& entry : input.filters->filters) {
            const auto column = input.column_ids.at(entry.first);
            if (column < first_virtual_column) {
                filter_columns.insert(column);
            }
        }
    }
    for (const auto column : input.column_ids) {
        if (column >= first_virtual_column || source.has_column(static_cast<int>(column))) {
            continue;
        }
        if (filter_columns.contains(column)) {
            throw std::runtime_error(fmt::format(
                "pg_morvenic: schema drift on table \"{}\" \u2014 column \"{}\" is used as a filter but the morvenic "
                "dataset does not store it (pg projects {} columns, morvenic has {}). Typically an ADD COLUMN not "
                "yet propagated to this backend.",
                source.table_name(), source.column_name(static_cast<int>(column)), source.column_count(),
                schema_columns));
        }
    }
}

// The bounds of a column's values when its stored records vouch for them;
// once given to the engine, the same ones on every later call.
std::optional<query_engine::scan_column_bounds> column_bounds(const morvenic_scan_bind_data& data, int column,
                                                              const duckdb::LogicalType& type)
{
    const auto slot = static_cast<std::size_t>(column);
    if (column < 0 || slot >= data.reported_bounds.size()) {
        return std::nullopt;
    }
    auto& reported = data.reported_bounds[slot];
    if (!reported && data.source->dataset_view() && data.source->has_column(column)) {
        const auto view = data.source->column(column);
        if (view) {
            // Taken first: the bounds then cover at least these rows, even
            // when rows are committed meanwhile.
            const auto rows = data.source->row_count();
            reported = query_engine::engine_bounds(type, *view);
            if (reported && data.bounded_rows < 0) {
                data.bounded_rows = std::max<std::int64_t>(rows, 0);
            }
        }
    }
    return reported;
}

// Finds the chunk position of the bind data's top order column, when the
// scan may narrow its rows to those the top-n pass can keep: nothing but
// the pass's own bound filters the scan, and the column is a stored plain
// number column (a block holding NULL keeps all its rows).
void plan_top_order(morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data)
{
    if (!bind_data.top_order || state.filter_expression || !state.index_searches.empty() || state.no_fetch_columns) {
        return;
    }
    const auto& order = *bind_data.top_order;
    const auto& source = *bind_data.source;
    const auto column = static_cast<duckdb::column_t>(order.column);
    if (order.column < 0 || order.column >= source.column_count() || !source.has_column(order.column) ||
        !source.column_needs_fetch(order.column) ||
        !query_engine::scan_top_rows_serve(bind_data.column_types.at(column))) {
        return;
    }
    const auto at = std::find(state.column_ids.begin(), state.column_ids.end(), column);
    if (at == state.column_ids.end()) {
        return;
    }
    const auto position = static_cast<duckdb::idx_t>(at - state.column_ids.begin());
    state.top_order_position = position;
    state.filter_positions.insert(static_cast<std::int32_t>(position));
}

// The rows the scan is expected to produce before its residual filter: the
// blocks the pushed filters leave, else the source's rows. 0 for a scan
// whose rows come from an index search or an index order, which selects few
// rows before the scan reads any, and for one that reads no values. When
// every search is a match over a text column read whole, the scan may read
// the kept rows in the source's own blocks, all of them (see
// morvenic_scan_ensure_row_selection): it is planned for the source's rows.
std::int64_t expected_scan_rows(const morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data)
{
    const bool whole_column_matches = state.read_columns.size() == state.index_searches.size();
    if (state.no_fetch_columns || (!state.index_searches.empty() && !whole_column_matches) ||
        bind_data.similarity_order || bind_data.column_order) {
        return 0;
    }
    std::int64_t rows = std::max<std::int64_t>(bind_data.source->row_count(), 0);
    if (bind_data.bounded_rows >= 0) {
        rows = std::min(rows, bind_data.bounded_rows);
    }
    if (!state.kept_blocks) {
        return rows;
    }
    const std::int64_t blocks = (rows + query_engine::scan_block_rows - 1) / query_engine::scan_block_rows;
    std::int64_t kept = 0;
    for (const auto& [first, end] : *state.kept_blocks) {
        kept += std::max<std::int64_t>(std::min(end, blocks) - first, 0);
    }
    return std::min(rows, kept * query_engine::scan_block_rows);
}

// The threads the scan may run on: as many as its rows warrant, for a query
// a session runs (its helpers are borrowed once the scan's tasks are queued,
// see `morvenic_scan_function`); the usable CPUs in a database no session
// runs (one of the caller's own, whose engine has threads of its own and
// bounds the scan by them).
duckdb::idx_t scan_threads(const morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data)
{
    if (state.query_threads == nullptr) {
        return static_cast<duckdb::idx_t>(base::recent_cpu_count());
    }
    return static_cast<duckdb::idx_t>(query_engine::wanted_engine_threads(expected_scan_rows(state, bind_data)));
}

// The engine type of a scanned column: the source column's, or the type of
// the engine's virtual column of that id.
duckdb::LogicalType scanned_column_type(const morvenic_scan_bind_data& bind_data, duckdb::column_t column)
{
    if (column < bind_data.column_types.size()) {
        return bind_data.column_types[column];
    }
    if (column == duckdb::COLUMN_IDENTIFIER_ROW_ID) {
        return duckdb::LogicalType::ROW_TYPE;
    }
    return duckdb::LogicalType::BOOLEAN;
}

} // namespace

morvenic_scan_global_state::~morvenic_scan_global_state() = default;

duckdb::idx_t morvenic_scan_global_state::MaxThreads() const
{
    return max_threads;
}

duckdb::unique_ptr<morvenic_scan_bind_data> morvenic_scan_bind_source(query_engine::scan_source& source)
{
    auto data = duckdb::make_uniq<morvenic_scan_bind_data>();
    data->source = &source;
    for (int i = 0; i < source.column_count(); ++i) {
        data->column_types.push_back(source.column_engine_type(i));
    }
    data->reported_bounds.resize(data->column_types.size());
    return data;
}

duckdb::unique_ptr<duckdb::FunctionData> morvenic_scan_bind(duckdb::ClientContext& context,
                                                            duckdb::TableFunctionBindInput& input,
                                                            duckdb::vector<duckdb::LogicalType>& return_types,
                                                            duckdb::vector<std::string>& names)
{
    try {
        auto& source = resolve_source(context, input);
        auto data = morvenic_scan_bind_source(source);
        for (int i = 0; i < source.column_count(); ++i) {
            names.push_back(source.column_name(i));
        }
        return_types.assign(data->column_types.begin(), data->column_types.end());
        return data;
    } catch (const duckdb::Exception& e) {
        // The engine's what() is a JSON record; its message is the text.
        throw duckdb::BinderException("morvenic_scan bind failed: " + duckdb::ErrorData(e).RawMessage());
    } catch (const std::exception& e) {
        throw duckdb::BinderException(std::string("morvenic_scan bind failed: ") + e.what());
    } catch (...) {
        throw duckdb::BinderException(std::string("morvenic_scan bind failed: unknown C++ exception"));
    }
}

duckdb::unique_ptr<duckdb::NodeStatistics> morvenic_scan_cardinality(duckdb::ClientContext&,
                                                                     const duckdb::FunctionData* bind_data)
{
    if (bind_data == nullptr) {
        return nullptr;
    }
    const auto rows = static_cast<duckdb::idx_t>(bind_data->Cast<morvenic_scan_bind_data>().source->row_count());
    return duckdb::make_uniq<duckdb::NodeStatistics>(rows, rows);
}

duckdb::unique_ptr<duckdb::BaseStatistics>
morvenic_scan_statistics(duckdb::ClientContext&, const duckdb::FunctionData* bind_data, duckdb::column_t column_id)
{
    if (bind_data == nullptr) {
        return nullptr;
    }
    try {
        const auto& data = bind_data->Cast<morvenic_scan_bind_data>();
        // A virtual column (the empty one a count(*) projects) has none:
        // compared before the narrowing, whose negative index would reach
        // the lookup below and throw for every such query.
        if (column_id >= static_cast<duckdb::column_t>(std::max(data.source->column_count(), 0))) {
            return nullptr;
        }
        const auto column = static_cast<std::int32_t>(column_id);
        const auto slot = static_cast<std::size_t>(column);
        const auto& type = data.column_types.at(slot);
        if (data.reported_statistics.size() != data.column_types.size()) {
            data.reported_statistics.resize(data.column_types.size());
        }
        auto& reported = data.reported_statistics[slot];
        if (!reported) {
            auto stats = duckdb::BaseStatistics::CreateUnknown(type);
            if (const auto bounds = column_bounds(data, column, type)) {
                stats = query_engine::bounded_statistics(type, *bounds);
            }
            if (!data.source->column_nullable(column)) {
                stats.Set(duckdb::StatsInfo::CANNOT_HAVE_NULL_VALUES);
            }
            reported.emplace(std::move(stats));
        }
        return reported->ToUnique();
    } catch (const std::exception& e) {
        query_engine::log_message(2, "Failed to generate statistics for column %s", e.what());
        return nullptr;
    }
}

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> morvenic_scan_init_global(duckdb::ClientContext& context,
                                                                               duckdb::TableFunctionInitInput& input)
{
    const auto& bind_data = input.bind_data->Cast<morvenic_scan_bind_data>();
    auto state = duckdb::make_uniq<morvenic_scan_global_state>();
    state->column_ids.assign(input.column_ids.begin(), input.column_ids.end());
    if (input.CanRemoveFilterColumns()) {
        state->projection_ids.assign(input.projection_ids.begin(), input.projection_ids.end());
    }
    const auto& source = *bind_data.source;
    check_schema_drift(source, input);
    bool no_fetch = true;
    for (const auto column : state->column_ids) {
        if (column >= first_virtual_column || source.column_needs_fetch(static_cast<int>(column))) {
            no_fetch = false;
            break;
        }
    }
    state->no_fetch_columns = no_fetch;
    query_engine::translate_pushed_filters(context, *state, bind_data, input);
    plan_top_order(*state, bind_data);
    state->query_threads = query_engine::find_query_threads(duckdb::DatabaseInstance::GetDatabase(context));
    state->max_threads = std::max<duckdb::idx_t>(scan_threads(*state, bind_data), 1);
    return state;
}

duckdb::unique_ptr<duckdb::LocalTableFunctionState> morvenic_scan_init_local(duckdb::ExecutionContext& context,
                                                                             duckdb::TableFunctionInitInput& input,
                                                                             duckdb::GlobalTableFunctionState* global)
{
    return morvenic_scan_local_state_for(context.client, input, global);
}

duckdb::unique_ptr<duckdb::LocalTableFunctionState>
morvenic_scan_local_state_for(duckdb::ClientContext& client, duckdb::TableFunctionInitInput& input,
                              duckdb::GlobalTableFunctionState* global)
{
    auto local = duckdb::make_uniq<morvenic_scan_local_state>();
    const auto& state = global->Cast<morvenic_scan_global_state>();
    if (state.filter_expression) {
        local->executor_filter = query_engine::split_value_filters(*state.filter_expression, local->value_filters);
        if (local->executor_filter) {
            local->filter_executor = std::make_unique<duckdb::ExpressionExecutor>(client, *local->executor_filter);
        }
    }
    local->fixed_value_filters = local->value_filters.size();
    local->has_dynamic_bounds = !state.dynamic_bounds.empty();
    const auto& bind_data = input.bind_data->Cast<morvenic_scan_bind_data>();
    if (!state.projection_ids.empty()) {
        duckdb::vector<duckdb::LogicalType> types;
        for (const auto column : state.column_ids) {
            types.push_back(scanned_column_type(bind_data, column));
        }
        local->scanned_columns.Initialize(duckdb::Allocator::Get(client), types);
    }
    if (state.top_order_position && bind_data.top_order) {
        const auto& order = *bind_data.top_order;
        local->top_rows = query_engine::make_scan_top_rows(
            *state.top_order_position, bind_data.column_types.at(static_cast<std::size_t>(order.column)).InternalType(),
            order.count, order.descending);
    }
    return local;
}
