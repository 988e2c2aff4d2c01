#include <memory>
#include <utility>
#include <vector>

#include "sqx/compile/statement_reference_collection.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/strategies/explain_statement.hpp"
#include "sqx/strategies/explain_statements.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx {

async::promise<explain_query_result> executor::explain()
{
    // Taken first: an executor no longer owned throws before any source is
    // resolved or any task queued.
    auto self = shared_from_this();

    statement_list statements;
    collect_statements(statement_, nullptr, statements);

    std::vector<impl::explain_record> records;
    records.reserve(statements.size());
    for (const auto& entry : statements) {
        records.push_back({entry.source, entry.statement});
    }

    impl::explain_settings settings;
    settings.options = options_;
    settings.collect_references = &impl::collect_statement_references;
    settings.services = impl::strategy_plan_services(impl::default_data_flow());
    // The statements live in the tree the executor owns.
    settings.keep_alive = std::move(self);
    // One flag for every statement of the walk.
    settings.run_cancelled = statements.front().run_cancelled;
    return cancelling_sources(impl::explain_statements(std::move(records), std::move(settings)), statements);
}

} // namespace sqx
