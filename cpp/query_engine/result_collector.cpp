/*
 * Picks how a statement's rows are collected and supplies the collector for plans whose rows the
 * engine would order by batch index. Each thread appends its chunks to a collection of its own,
 * filed under the batch index the scan gave them. Combine merges these into the shared collection,
 * Finalize turns that into a materialized result, and GetResult hands it out. The row order comes
 * from the batch indexes, so it doesn't matter in which order threads finish.
 */
#include "query_engine/result_collector.hpp"

#include <mutex>
#include <utility>

#include "duckdb/common/types/batched_data_collection.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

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
        // The last argument is what places the rows in the buffer manager; the local states pass
        // the same, as their collections are merged into this one.
        global_state(duckdb::ClientContext& context, const buffered_batch_collector& op) : data(context, op.types, true)
        {
        }
        // Guards `data` while threads combine. Finalize takes no lock, because the engine runs it
        // after the last Combine.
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
        // GetIndex throws when no batch index is set; it is set here because RequiredPartitionInfo
        // asks for it.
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
        // The collection is fetched out of `data`, so this ends its use: nothing may be appended
        // or merged afterwards.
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
        // Moves the result out, so a second call on the same state would return null.
        return std::move(state.Cast<global_state>().result);
    }

    duckdb::OperatorPartitionInfo RequiredPartitionInfo() const override
    {
        // Without this request the engine would not number the chunks, and Sink would have no
        // index to file them under.
        return duckdb::OperatorPartitionInfo::BatchIndex();
    }

    // Threads may sink at once because each writes to its own local state.
    bool ParallelSink() const override { return true; }
};

} // namespace

duckdb::PhysicalOperator& collect_query_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data)
{
    auto& root = data.physical_plan->Root();
    // The engine's choice, with its batch collector replaced.
    if (duckdb::PhysicalPlanGenerator::PreserveInsertionOrder(context, root) &&
        duckdb::PhysicalPlanGenerator::UseBatchIndex(context, root)) {
        // The operator is made inside the physical plan and lives as long as it does, so returning
        // a reference is enough.
        return data.physical_plan->Make<buffered_batch_collector>(data);
    }
    return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
}

} // namespace query_engine
