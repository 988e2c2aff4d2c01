/*
 * Chooses the collector for a statement and, where it can, converts the rows into result columns
 * on the threads that collect them. A statement collected in batch order whose columns can all be
 * built from vectors gets the converting collector; other batch-ordered ones get the buffered
 * collector, and the rest the engine's own. Both collectors here gather per thread, merge under a
 * lock in Combine and build the result in Finalize. A `converted_result_scope` installs the choice
 * on a connection for its lifetime, and `converted_columns` then takes the converted rows out of
 * the query's result.
 */
#include "query_engine/results/result_collector.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "duckdb/common/types/batched_data_collection.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "icm/vector.hpp"
#include "query_engine/results/result_columns.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/plan_after_scan.hpp"

namespace query_engine {

namespace {

// The rows of each batch the scan numbered, merged in batch order, as the
// engine's batch collector does, in collections of the buffer manager.
class buffered_batch_collector final : public duckdb::PhysicalResultCollector {
public:
    buffered_batch_collector(duckdb::PhysicalPlan& plan, duckdb::PreparedStatementData& data)
        : PhysicalResultCollector(plan, data)
    {
    }

    struct global_state final : duckdb::GlobalSinkState {
        // The last argument asks for buffer-managed collections, as in the local states that are
        // merged in here.
        global_state(duckdb::ClientContext& context, const buffered_batch_collector& op) : data(context, op.types, true)
        {
        }
        // Held in Combine only; Finalize runs after every thread has combined.
        std::mutex lock;
        duckdb::BatchedDataCollection data;
        duckdb::unique_ptr<duckdb::QueryResult> result;
    };

    struct local_state final : duckdb::LocalSinkState {
        local_state(duckdb::ClientContext& context, const buffered_batch_collector& op) : data(context, op.types, true)
        {
        }
        duckdb::BatchedDataCollection data;
    };

    duckdb::SinkResultType Sink(duckdb::ExecutionContext&, duckdb::DataChunk& chunk,
                                duckdb::OperatorSinkInput& input) const override
    {
        auto& state = input.local_state.Cast<local_state>();
        // Rows are filed by batch index, which RequiredPartitionInfo makes the engine supply;
        // GetIndex throws if it is unset.
        state.data.Append(chunk, state.partition_info.batch_index.GetIndex());
        return duckdb::SinkResultType::NEED_MORE_INPUT;
    }

    duckdb::SinkCombineResultType Combine(duckdb::ExecutionContext&,
                                          duckdb::OperatorSinkCombineInput& input) const override
    {
        auto& global = input.global_state.Cast<global_state>();
        auto& state = input.local_state.Cast<local_state>();
        std::lock_guard guard(global.lock);
        global.data.Merge(state.data);
        return duckdb::SinkCombineResultType::FINISHED;
    }

    duckdb::SinkFinalizeType Finalize(duckdb::Pipeline&, duckdb::Event&, duckdb::ClientContext& context,
                                      duckdb::OperatorSinkFinalizeInput& input) const override
    {
        auto& global = input.global_state.Cast<global_state>();
        // Takes the merged rows out of `data`, which must not be used after this.
        global.result = duckdb::make_uniq<duckdb::MaterializedQueryResult>(
            statement_type, properties, names, global.data.FetchCollection(), context.GetClientProperties());
        return duckdb::SinkFinalizeType::READY;
    }

    duckdb::unique_ptr<duckdb::LocalSinkState> GetLocalSinkState(duckdb::ExecutionContext& context) const override
    {
        return duckdb::make_uniq<local_state>(context.client, *this);
    }

    duckdb::unique_ptr<duckdb::GlobalSinkState> GetGlobalSinkState(duckdb::ClientContext& context) const override
    {
        return duckdb::make_uniq<global_state>(context, *this);
    }

    duckdb::unique_ptr<duckdb::QueryResult> GetResult(duckdb::GlobalSinkState& state) override
    {
        // Leaves null behind, so the result can be taken once.
        return std::move(state.Cast<global_state>().result);
    }

    duckdb::OperatorPartitionInfo RequiredPartitionInfo() const override
    {
        return duckdb::OperatorPartitionInfo::BatchIndex();
    }

    bool ParallelSink() const override { return true; }
};

// A result whose rows were converted while they were collected: the
// engine's collection it carries is empty, the rows are in `columns`.
class converted_query_result final : public duckdb::MaterializedQueryResult {
public:
    // The empty collection is still given the engine's column types, since the base class takes
    // the result's types from it. Code that reads rows through the base class sees none.
    converted_query_result(duckdb::StatementType statement_type, duckdb::StatementProperties properties,
                           duckdb::vector<std::string> names, const duckdb::vector<duckdb::LogicalType>& types,
                           duckdb::ClientProperties client_properties, std::shared_ptr<materialized_columns> columns)
        : MaterializedQueryResult(
              statement_type, std::move(properties), std::move(names),
              duckdb::make_uniq<duckdb::ColumnDataCollection>(duckdb::Allocator::DefaultAllocator(), types),
              std::move(client_properties))
        , columns(std::move(columns))
    {
    }

    // Shared, so the columns can outlive the query result they came with.
    const std::shared_ptr<materialized_columns> columns;
};

// One result column per output column, for the rows of one batch.
using batch_columns = std::vector<std::unique_ptr<result_column_builder>>;
// The batches by batch index, which orders them as the scan does.
using numbered_batches = std::map<duckdb::idx_t, batch_columns>;

// The rows of each batch converted into result columns by the thread that
// collects them; the batches are joined in batch order once all are in.
class converting_batch_collector final : public duckdb::PhysicalResultCollector {
public:
    converting_batch_collector(duckdb::PhysicalPlan& plan, duckdb::PreparedStatementData& data)
        : PhysicalResultCollector(plan, data)
    {
    }

    struct global_state final : duckdb::GlobalSinkState {
        std::mutex lock;
        // Filled by Combine under `lock`, then read by Finalize without it.
        numbered_batches batches;
        duckdb::unique_ptr<duckdb::QueryResult> result;
    };

    struct local_state final : duckdb::LocalSinkState {
        numbered_batches batches;
        // The columns of the batch appended to last: a batch's chunks come
        // one after another.
        batch_columns* current = nullptr;
        // Has a meaning only while `current` is not null.
        duckdb::idx_t current_index = 0;
    };

    duckdb::SinkResultType Sink(duckdb::ExecutionContext&, duckdb::DataChunk& chunk,
                                duckdb::OperatorSinkInput& input) const override
    {
        auto& state = input.local_state.Cast<local_state>();
        const auto index = state.partition_info.batch_index.GetIndex();
        // Looks the batch up only when the index changes: chunks numbered 3, 3, 5 cause two
        // lookups, at the first 3 and at the 5. Keeping the pointer is sound because inserting
        // into a std::map doesn't move its other entries.
        if (state.current == nullptr || state.current_index != index) {
            auto [at, added] = state.batches.try_emplace(index);
            if (added) {
                // A batch seen before keeps its builders, so later chunks are appended after its
                // earlier rows.
                at->second = make_builders();
            }
            state.current = &at->second;
            state.current_index = index;
        }
        const auto rows = chunk.size();
        // Builders were made in the order of `types`, which is the order of the chunk's columns.
        // Each one gets the same number of rows, and join_batches relies on that when it counts
        // them.
        for (duckdb::idx_t c = 0; c < chunk.ColumnCount(); ++c) {
            (*state.current)[c]->append(chunk.data[c], rows);
        }
        return duckdb::SinkResultType::NEED_MORE_INPUT;
    }

    duckdb::SinkCombineResultType Combine(duckdb::ExecutionContext&,
                                          duckdb::OperatorSinkCombineInput& input) const override
    {
        auto& global = input.global_state.Cast<global_state>();
        auto& state = input.local_state.Cast<local_state>();
        // The entry it points to is about to move to the global map, where this thread must not
        // write to it any more.
        state.current = nullptr;
        std::lock_guard guard(global.lock);
        // Each batch is scanned by one thread only, so no index comes twice.
        global.batches.merge(state.batches);
        // std::map::merge moves only entries whose key is absent from the target and leaves the
        // others in the source. With global batches 0 and 2 and local batches 1 and 2, batch 1
        // moves and 2 stays behind. Failing here keeps rows from being lost silently.
        if (!state.batches.empty()) {
            throw duckdb::InternalException("a batch of the result was collected by two threads");
        }
        return duckdb::SinkCombineResultType::FINISHED;
    }

    duckdb::SinkFinalizeType Finalize(duckdb::Pipeline&, duckdb::Event&, duckdb::ClientContext& context,
                                      duckdb::OperatorSinkFinalizeInput& input) const override
    {
        auto& global = input.global_state.Cast<global_state>();
        // Needs no lock, as the engine finalizes after the last Combine.
        auto columns = join_batches(global.batches);
        // The builders are spent once joined; this frees them before the result is made rather
        // than with the global state.
        global.batches.clear();
        global.result = duckdb::make_uniq<converted_query_result>(statement_type, properties, names, types,
                                                                  context.GetClientProperties(), std::move(columns));
        return duckdb::SinkFinalizeType::READY;
    }

    duckdb::unique_ptr<duckdb::LocalSinkState> GetLocalSinkState(duckdb::ExecutionContext&) const override
    {
        return duckdb::make_uniq<local_state>();
    }

    duckdb::unique_ptr<duckdb::GlobalSinkState> GetGlobalSinkState(duckdb::ClientContext&) const override
    {
        return duckdb::make_uniq<global_state>();
    }

    duckdb::unique_ptr<duckdb::QueryResult> GetResult(duckdb::GlobalSinkState& state) override
    {
        // Moves the result out; a second call would return null.
        return std::move(state.Cast<global_state>().result);
    }

    duckdb::OperatorPartitionInfo RequiredPartitionInfo() const override
    {
        // The batch index is the key that restores the scan's order, so Sink can't work without
        // it.
        return duckdb::OperatorPartitionInfo::BatchIndex();
    }

    // Each thread converts into builders of its own, so conversion runs in parallel and just the
    // merge is serialized.
    bool ParallelSink() const override { return true; }

private:
    // No builder made here is null, because this collector is chosen only after
    // `builds_every_column_from_vectors` has found one for each type. Sink therefore calls them
    // unchecked.
    batch_columns make_builders() const
    {
        batch_columns builders;
        builders.reserve(types.size());
        for (const auto& type : types) {
            builders.push_back(make_vector_column_builder(type));
        }
        return builders;
    }

    // Each column is its batches' rows in batch order (see
    // `join_result_pieces`); a column with a NULL row in any batch takes
    // the nullable form in every batch.
    std::shared_ptr<materialized_columns> join_batches(numbered_batches& batches) const
    {
        auto out = columns_without_rows(names, types);
        for (const auto& [index, builders] : batches) {
            static_cast<void>(index);
            // The first column's size stands for the whole batch, since Sink appends equal counts
            // to all columns. `front()` needs at least one column, which the choice of this
            // collector ensures.
            out->row_count += static_cast<std::int64_t>(builders.front()->size());
        }
        // Without rows there would be no pieces to join, so the columns stay as
        // `columns_without_rows` made them.
        if (out->row_count == 0) {
            return out;
        }
        for (std::size_t c = 0; c < types.size(); ++c) {
            // Settled over all batches before any piece is built: a NULL found only in batch 7
            // also changes the form of batch 0's piece.
            bool nullable = false;
            for (const auto& [index, builders] : batches) {
                static_cast<void>(index);
                nullable = nullable || builders[c]->saw_null();
            }
            icm::vector<nd::array> pieces;
            pieces.reserve(batches.size());
            for (auto& [index, builders] : batches) {
                static_cast<void>(index);
                // Batches without rows add no piece. At least one piece is left, because the row
                // count is above zero and all columns have the same rows.
                if (builders[c]->size() != 0) {
                    pieces.push_back(nullable ? builders[c]->finish_as_nullable() : builders[c]->finish());
                }
            }
            if (nullable) {
                // Keeps the recorded type in step with the nullable pieces joined below.
                out->types[c] = morvenic_core::type::make_nullable(out->types[c]);
            }
            // The join is given the engine's type for the column, not the converted one in
            // `out->types`.
            out->columns.emplace(out->names[c], join_result_pieces(pieces, types[c]));
        }
        return out;
    }
};

// Whether every column of the statement is built straight from the engine's
// vectors.
bool builds_every_column_from_vectors(const duckdb::PreparedStatementData& data)
{
    for (const auto& type : data.types) {
        // A null builder means the type has no direct path from vectors. The builder made for the
        // test is dropped at once.
        if (make_vector_column_builder(type) == nullptr) {
            return false;
        }
    }
    // A statement without columns is refused, as join_batches takes its row count from the first
    // column.
    return !data.types.empty();
}

// Whether the engine would collect the rows of `data` in batch order.
bool collects_in_batch_order(duckdb::ClientContext& context, duckdb::PreparedStatementData& data)
{
    // Needs a finished physical plan, since both tests look at its root.
    auto& root = data.physical_plan->Root();
    return duckdb::PhysicalPlanGenerator::PreserveInsertionOrder(context, root) &&
           duckdb::PhysicalPlanGenerator::UseBatchIndex(context, root);
}

} // namespace

duckdb::PhysicalOperator& collect_converted_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data)
{
    // The plan is complete here: its shape tells whether the query's
    // helpers may go once its scan is done.
    if (auto* threads = find_query_threads(duckdb::DatabaseInstance::GetDatabase(context))) {
        // Set for each statement, to false as well as true, so that an earlier query's setting
        // doesn't carry over. A database with no query threads found is skipped.
        threads->set_release_after_scan(runs_nothing_parallel_after_its_scan(data.physical_plan->Root()));
    }
    // Both conditions are needed: the converting collector sorts by batch index and has no path
    // through boxed values. One column without a vector builder sends the whole statement to
    // `collect_query_result`, which tests the batch order again and may still pick the buffered
    // collector.
    if (collects_in_batch_order(context, data) && builds_every_column_from_vectors(data)) {
        return data.physical_plan->Make<converting_batch_collector>(data);
    }
    return collect_query_result(context, data);
}

// Installs the converting choice and keeps the previous collector setting in one step. The context
// must outlive the scope, whose destructor writes to it.
converted_result_scope::converted_result_scope(duckdb::ClientContext& context)
    : context_(context)
    , previous_(std::exchange(context.config.get_result_collector, &collect_converted_result))
{
}

// Restores what was set when the scope began, so nested scopes on one context must end in reverse
// order.
converted_result_scope::~converted_result_scope()
{
    context_.config.get_result_collector = std::move(previous_);
}

// Returns null for a result of any other kind, such as one from the buffered collector; its rows
// are then to be read from the result itself.
std::shared_ptr<materialized_columns> converted_columns(duckdb::QueryResult& result)
{
    auto* converted = dynamic_cast<converted_query_result*>(&result);
    return converted != nullptr ? converted->columns : nullptr;
}

duckdb::PhysicalOperator& collect_query_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data)
{
    // The engine's choice, with its batch collector replaced.
    if (collects_in_batch_order(context, data)) {
        // Made inside the plan, which owns the operator behind the returned reference.
        return data.physical_plan->Make<buffered_batch_collector>(data);
    }
    return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
}

} // namespace query_engine
