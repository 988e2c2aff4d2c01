/*
 * Plans a batch of statements side by side and merges the results into one. For each record the
 * chain waits for its table, collects the references, creates a parsing context, compiles the
 * statement and has describe_scan write the text, which then gains its JSON form. One shared,
 * constant copy of the settings serves all chains, and its cancel flag is tested again at the
 * stages that do further work.
 */
#include "sqx/strategies/explain_statements.hpp"

#include <string>
#include <utility>

#include "async/promise.hpp"
#include "async/when_all.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/compile/create_parsing_context.hpp"

namespace sqx::impl {

namespace {

using async::targets::main_queue;
using statement_plan = std::pair<std::string, icm::const_json>;

// The context is taken by value because the cancel flag is written into it before compiling.
async::promise<statement_plan> plan_of(parsing_context ctx, const hsql::SelectStatement* statement, const table& t,
                                       const std::shared_ptr<const explain_settings>& settings)
{
    // The context may arrive inline as the cancel comes.
    if (run_was_cancelled(settings->run_cancelled)) {
        return cancelled_run_stage<statement_plan>();
    }
    // The plan's second stages build their contexts from this one.
    ctx.run_cancelled = settings->run_cancelled;
    auto compiled = compile_statement(*statement, ctx);
    auto level = std::make_shared<std::int32_t>(0);
    return describe_scan(compiled, ctx, t, level, settings->services)
        .then([level](std::string text) { return build_explain_result(std::move(text)); }, main_queue())
        .then([compiled = std::move(compiled), keep = settings->keep_alive](statement_plan plan) { return plan; },
              main_queue());
}

async::promise<statement_plan> table_stage(table t, const hsql::SelectStatement* statement,
                                           const std::shared_ptr<const explain_settings>& settings)
{
    // The table may arrive inline as the cancel comes; building the context
    // reads the columns' metadata.
    if (run_was_cancelled(settings->run_cancelled)) {
        return cancelled_run_stage<statement_plan>();
    }
    statement_references references;
    // Uses the same options that go to create_parsing_context below, so the references and the
    // context agree on grouping and ungrouping.
    settings->collect_references(*statement, settings->options.group_by_enabled != 0,
                                 settings->options.ungroup_enabled != 0, references);
    return create_parsing_context(t, references, nd::array(), settings->options)
        .then([t, statement, settings](parsing_context ctx) { return plan_of(std::move(ctx), statement, t, settings); },
              main_queue());
}

} // namespace

async::promise<explain_query_result> explain_statements(std::vector<explain_record> records, explain_settings settings)
{
    // Moved into shared ownership first, since the continuations outlive this call and each needs
    // the settings.
    auto shared = std::make_shared<const explain_settings>(std::move(settings));
    // Chained rather than posted, so that a cancel of the explain reaches the
    // stages the main queue started.
    return async::make_fulfilled_void().then(
        [records = std::move(records), shared]() {
            std::vector<async::promise<statement_plan>> plans;
            plans.reserve(records.size());
            for (const auto& record : records) {
                // Only the statement pointer is captured, not the record. The parsed statement it
                // points to must therefore stay alive until compile_statement has read it in
                // plan_of.
                plans.push_back(record.source.get_promise().then(
                    [statement = record.statement, shared](table t) {
                        return table_stage(std::move(t), statement, shared);
                    },
                    main_queue()));
            }
            return async::when_all(std::move(plans))
                .then([](std::vector<statement_plan> all) { return assemble_explain_result(std::move(all)); },
                      main_queue());
        },
        main_queue());
}

} // namespace sqx::impl
