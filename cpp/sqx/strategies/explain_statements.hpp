#pragma once

// The explain of an executor's statements, once it has walked them and
// started resolving their FROM tables: on the main queue, each statement's
// table is awaited, its parsing context built (no parameters are bound),
// the statement compiled and its plan described; the plans are joined in
// walk order into one explain result. Nothing is computed over rows and no
// cache setting is changed.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "async/shared_promise.hpp"
#include "hsql/select_statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/explain_plan.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace sqx::impl {

// One walked statement. The statement is owned by the executor, which
// `explain_settings::keep_alive` keeps alive until its plan is made.
struct explain_record {
    async::shared_promise<table> source;
    const hsql::SelectStatement* statement = nullptr;
};

struct explain_settings {
    sqx::options options;
    // Adds the references of a statement's clauses (GROUP BY and UNGROUP BY
    // by the two flags).
    std::function<void(const hsql::SelectStatement&, bool group_by, bool ungroup, statement_references&)>
        collect_references;
    std::shared_ptr<const plan_services> services;
    // Whatever owns the statements.
    std::shared_ptr<const void> keep_alive;
    // The explain's cancel flag (null when it has none): once it is set, no
    // statement's parsing context is built and no stage of a plan starts.
    std::shared_ptr<const std::atomic<bool>> run_cancelled;
};

// The plans of the records, in order: one plan as it is, none or several as
// joined text and a JSON array. The first failure (a table that cannot be
// resolved, a compile error, a plan error) fails the whole; a cancelled
// shared table promise fails it with async::shared_promise_cancelled, a
// stage that finds the cancel flag set with async::operation_cancelled.
async::promise<explain_query_result> explain_statements(std::vector<explain_record> records, explain_settings settings);

} // namespace sqx::impl
