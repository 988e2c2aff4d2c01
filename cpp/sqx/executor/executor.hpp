#pragma once

// The executor: one parsed SELECT statement (with the statements of its set
// operations and the sub-queries of its FROM items) run into one dataset
// view. An executor is always owned through a shared pointer; queued work
// and continuations hold a strong reference to it, never `this`, so it lives
// until the last stage of its last run has released it. A prepared executor
// may be run many times, from any thread, and by several threads at once: a
// run writes nothing in the executor but the cache of opened sources, which
// only main-queue stages touch.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/on_cancel.hpp"
#include "async/promise.hpp"
#include "async/shared_promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_reference_collection.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/executor/batch_run.hpp"
#include "sqx/executor/from_resolution.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/executor/query_source_registry.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace base {
class logging_span_holder;
}

namespace sqx {

namespace impl {
struct selection_input;
}

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using view_list = std::vector<view_ptr>;

class executor : public std::enable_shared_from_this<executor>, public from_host, public batch_host {
public:
    using parameters = query_source_registry::parameters;

    // What a run keeps of each statement it evaluates, root first.
    struct single_query_result {
        async::shared_promise<table> source;
        const hsql::SelectStatement* statement = nullptr;
        // The link of the parent statement this one was reached through;
        // null for the root.
        const hsql::SetOperationClause* set_operation = nullptr;
        // The index of the last entry reached through this statement's own
        // set operations (its own index when it has none): the walk lists a
        // statement's members right after it.
        std::size_t last = 0;
        // The run's cancel flag, one for every statement of the run: set by
        // `cancel_sources`, read by the stages before they start.
        std::shared_ptr<std::atomic<bool>> run_cancelled;
    };
    using statement_list = std::vector<single_query_result>;

    // The run's promise, whose cancel also stops the resolution of every
    // statement's FROM item, sub-queries included: a plain cancel would only
    // stop waiting for them. The sources are kept until the promise goes.
    template <typename T>
    static async::promise<T> cancelling_sources(async::promise<T> run, const statement_list& statements);
    static void cancel_sources(const statement_list& statements);

    // `statement` points into the tree `owner` keeps alive. `view` is the
    // view a statement without FROM reads; null when the sources come from
    // FROM alone. `credentials_location` is the location the parameters were
    // given for (see source_parameters.hpp); empty means the first source
    // the root statement names.
    static std::shared_ptr<executor> make(const hsql::SelectStatement* statement,
                                          std::shared_ptr<hsql::SelectStatement> owner, std::string query_text,
                                          view_ptr view, sqx::options options, parameters params,
                                          std::string credentials_location = {});

    executor(const executor&) = delete;
    executor& operator=(const executor&) = delete;

    // Runs once. Without the parallel-query queue the synchronous part (the
    // statement walk and the start of every FROM resolution) runs here and
    // what it throws leaves this call; with the queue it runs on a worker
    // and what it throws fails the promise. Called from a thread of no queue
    // while the main queue is idle, the run's main-queue steps run here too,
    // in that queue's turn (`async::main_queue_turn`).
    async::promise<view_ptr> run();
    // The run proper: also the run of a sub-query. `run_cancelled` is the
    // run's cancel flag, made before the run starts so that a cancel can set
    // it while the start still runs; null makes a fresh one.
    async::promise<view_ptr> run_internal(std::shared_ptr<std::atomic<bool>> run_cancelled = {});
    // The executor of one run: over the view's query snapshot
    // (`heimdall::dataset_view::query_snapshot`), which the run's
    // sub-queries read too; this executor when that is the view itself.
    std::shared_ptr<executor> over_snapshot();
    // Runs once per row of the parameter array (at least two dimensions):
    // one view per row, in row order. The sources are resolved once for all
    // rows; a failing row fails the batch.
    async::promise<batch_views> run_batch(const nd::array& parameters);
    async::promise<batch_views> run_batch_internal(const nd::array& parameters);
    // The plan of every statement, as a run would execute it, without
    // running it: the sources are resolved and the statements compiled, no
    // row is computed. Errors of the statement walk leave this call; the
    // others fail the promise. Throws std::bad_weak_ptr when the executor is
    // no longer owned by a shared pointer.
    async::promise<explain_query_result> explain();

    // Appends the statement and, recursively, the nested statements of its
    // set operations, starting the resolution of each one's FROM item.
    // The first entry takes `run_cancelled` as the run's flag (a fresh one
    // when null); the others share the first one's.
    void collect_statements(const hsql::SelectStatement* statement, const hsql::SetOperationClause* link,
                            statement_list& out, std::shared_ptr<std::atomic<bool>> run_cancelled = {});
    // The promise of one FROM item's table, for the run whose cancel flag is
    // `run_cancelled`.
    async::promise<table> resolve_from_item(const from_source& item, std::shared_ptr<std::atomic<bool>> run_cancelled);
    // Every collected statement for every parameter row: entry r holds every
    // statement's view for row r, in statement order. The stages run where
    // their inputs settle, off the main queue.
    async::promise<std::vector<view_list>> evaluate_statements(const statement_list& statements,
                                                               const nd::array& parameters);
    // The views of one row folded into the query's one view, with the
    // query text written into it. `parameter_row` holds that row's values
    // as a parameter array of one set (a plain run's holds no values); the
    // ORDER BY of each set operation is compiled against it.
    async::promise<view_ptr> combine_statement_results(view_list row, const statement_list& statements,
                                                       const nd::array& parameter_row);

    [[nodiscard]] const hsql::SelectStatement* statement() const noexcept { return statement_; }
    [[nodiscard]] const std::string& query_text() const noexcept { return query_text_; }
    [[nodiscard]] const view_ptr& view() const noexcept { return view_; }
    [[nodiscard]] const std::shared_ptr<hsql::SelectStatement>& statement_owner() const noexcept { return owner_; }
    [[nodiscard]] const sqx::options& options() const noexcept { return options_; }
    [[nodiscard]] const parameters& source_parameters() const noexcept { return parameters_; }
    [[nodiscard]] const std::string& credentials_location() const noexcept { return credentials_location_; }

    // The FROM resolution's view of the executor.
    [[nodiscard]] view_ptr start_view() const override { return view_; }
    [[nodiscard]] parameters parameters_for(const std::string& name) const override;
    [[nodiscard]] source_cache& opened_sources() override { return source_cache_; }
    async::promise<view_ptr> run_subquery(const hsql::SelectStatement& statement,
                                          std::shared_ptr<std::atomic<bool>> run_cancelled) override;

    // The batch run's view of the executor.
    std::shared_ptr<batch_host::statements>
    collect_statements(std::shared_ptr<std::atomic<bool>> run_cancelled) override;
    async::promise<batch_views> evaluate_batch(std::shared_ptr<batch_host::statements> walked,
                                               const nd::array& parameters) override;

private:
    struct token {};

public:
    executor(token, const hsql::SelectStatement* statement, std::shared_ptr<hsql::SelectStatement> owner,
             std::string query_text, view_ptr view, sqx::options options, parameters params,
             std::string credentials_location);

private:
    // The stages of a run, in the order they run, each where its input
    // settles (the caller, a worker), never waiting for the main queue. The
    // continuations that call them hold a strong reference to the executor,
    // never `this`.

    // The evaluation task of a plain run: every statement for the one empty
    // parameter row of a plain run, then `single_run_result`.
    async::promise<view_ptr> start_run(const statement_list& statements);
    // One statement for every parameter row: references and parsing
    // context, then `plan_statement`.
    async::promise<view_list> statement_stage(table t, const hsql::SelectStatement* statement,
                                              const nd::array& parameters,
                                              std::shared_ptr<const std::atomic<bool>> run_cancelled);
    // Caches limited, statement compiled, execution context started, then
    // `select_stage` on its per-row tables.
    async::promise<view_list> plan_statement(parsing_context& ctx, const table& t,
                                             const hsql::SelectStatement* statement,
                                             const impl::converted_clauses& converted);
    // One result view per parameter row, joined in row order.
    static async::promise<view_list> select_stage(const impl::selection_input& input, icm::vector<table> per_row);
    // Views [statement][row] regrouped as [row][statement], moved out.
    static std::vector<view_list> regroup_by_row(std::vector<view_list> by_statement);
    // Row 0 of a plain run folded into the query's view.
    async::promise<view_ptr> single_run_result(std::vector<view_list> rows, const statement_list& statements);
    // Every row folded with its own parameter row; all rows start before any
    // is awaited and are joined in row order.
    async::promise<batch_views> batch_run_result(std::vector<view_list> rows, const statement_list& statements,
                                                 const nd::array& parameters);
    // Hands the run's view or error on unchanged and holds the run's span
    // until then.
    static async::promise<view_ptr> keep_alive(async::promise<view_ptr> run,
                                               std::unique_ptr<base::logging_span_holder> span);

    const hsql::SelectStatement* statement_;
    std::string query_text_;
    view_ptr view_;
    std::shared_ptr<hsql::SelectStatement> owner_;
    sqx::options options_;
    parameters parameters_;
    std::string credentials_location_;
    // Named sources opened by any run of this executor.
    source_cache source_cache_;
};

// The query text written into a result view: a chained or multiple-chained
// view records it; any other view, or an empty text, is left as it is.
void stamp_query_text(const view_ptr& view, const std::string& text);

template <typename T>
async::promise<T> executor::cancelling_sources(async::promise<T> run, const statement_list& statements)
{
    return async::on_cancel(std::move(run), [statements] { cancel_sources(statements); });
}

} // namespace sqx
