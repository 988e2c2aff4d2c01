#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/assert.hpp"
#include "nd/kinds/array_makers.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/open_query_source.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/executor/source_parameters.hpp"
#include "sqx/flow/query_counter.hpp"
#include "telemetry/span.hpp"

namespace sqx {
namespace {

// The first name the statement's FROM item opens, depth first; empty for
// none.
std::string first_named_source(const from_source& item)
{
    if (const auto* name = std::get_if<from_forms::name>(&item.source)) {
        return name->text;
    }
    if (const auto* join = std::get_if<from_forms::join>(&item.source)) {
        return join->left ? first_named_source(*join->left) : std::string();
    }
    if (const auto* list = std::get_if<from_forms::list>(&item.source)) {
        for (const auto& entry : list->items) {
            if (auto found = first_named_source(entry); !found.empty()) {
                return found;
            }
        }
    }
    return {};
}

} // namespace

executor::executor(token, const hsql::SelectStatement* statement, std::shared_ptr<hsql::SelectStatement> owner,
                   std::string query_text, view_ptr view, sqx::options options, parameters params,
                   std::string credentials_location)
    : statement_(statement)
    , query_text_(std::move(query_text))
    , view_(std::move(view))
    , owner_(std::move(owner))
    , options_(options)
    , parameters_(std::move(params))
    , credentials_location_(std::move(credentials_location))
{
}

std::shared_ptr<executor> executor::make(const hsql::SelectStatement* statement,
                                         std::shared_ptr<hsql::SelectStatement> owner, std::string query_text,
                                         view_ptr view, sqx::options options, parameters params,
                                         std::string credentials_location)
{
    if (credentials_location.empty() && statement != nullptr && options.flag_0 == 1) {
        // A FROM clause the run will refuse names no location; the run
        // reports the refusal.
        try {
            credentials_location = first_named_source(impl::make_from_source(statement->from, 1));
        } catch (const exception&) {
        }
    }
    return std::make_shared<executor>(token{}, statement, std::move(owner), std::move(query_text), std::move(view),
                                      options, std::move(params), std::move(credentials_location));
}

async::promise<view_ptr> executor::run()
{
    // Made before the run starts: a cancel sets it at once, wherever the
    // start is.
    auto run_cancelled = std::make_shared<std::atomic<bool>>(false);
    return start_query(
        [self = shared_from_this(), run_cancelled] {
            if (run_was_cancelled(run_cancelled)) {
                return cancelled_run_stage<view_ptr>();
            }
            return self->over_snapshot()->run_internal(run_cancelled);
        },
        run_cancelled);
}

std::shared_ptr<executor> executor::over_snapshot()
{
    auto snapshot = view_ ? view_->query_snapshot() : nullptr;
    if (snapshot == view_) {
        return shared_from_this();
    }
    return std::make_shared<executor>(token{}, statement_, owner_, query_text_, std::move(snapshot), options_,
                                      parameters_, credentials_location_);
}

async::promise<view_ptr> executor::run_internal(std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    auto span = telemetry::start_span("sqx.executor.run_internal", {});
    count_query();

    statement_list statements;
    collect_statements(statement_, nullptr, statements, std::move(run_cancelled));

    // Started from a thread of no queue while the main queue is idle, the
    // run's few main-queue steps (an index search over blocks already
    // loaded) run here in that queue's turn, with no hand-off to the queue's
    // thread and no wake-up of the waiting caller; what arrives later from
    // other threads goes to the queue as before.
    const async::main_queue_turn turn(async::current_main_queue());
    // The evaluation reads the run's snapshot alone: it starts here, on the
    // caller (or the parallel-query worker), and goes on wherever its inputs
    // settle, never waiting for the main queue. The sources started
    // resolving above, so a cancel that comes before it has started still
    // reaches them.
    auto evaluated =
        cancelling_sources(async::make_fulfilled_void().then(
                               [self = shared_from_this(), statements]() { return self->start_run(statements); },
                               impl::evaluation_target()),
                           statements);
    if (!span) {
        return evaluated;
    }
    // The run goes on in the continuations, which carry this span as their
    // context; the thread that started it is free of it from here.
    telemetry::leave_scope(span.get());
    return keep_alive(std::move(evaluated), std::move(span));
}

async::promise<view_ptr> executor::start_run(const statement_list& statements)
{
    // A plain run is one parameter row without values.
    const nd::array no_parameters = nd::make_empty_array(nd::dtype::uint8, icm::shape{1});
    return evaluate_statements(statements, no_parameters)
        .then([self = shared_from_this(), statements](
                  std::vector<view_list> rows) { return self->single_run_result(std::move(rows), statements); },
              impl::evaluation_target());
}

async::promise<view_ptr> executor::single_run_result(std::vector<view_list> rows, const statement_list& statements)
{
    // A plain run has exactly one parameter row.
    MORVENIC_DEBUG_ASSERT(rows.size() == 1, "a plain run has one parameter row");
    const nd::array row = nd::make_empty_array(nd::dtype::uint8, icm::shape{1});
    return combine_statement_results(std::move(rows.at(0)), statements, row);
}

async::promise<view_ptr> executor::keep_alive(async::promise<view_ptr> run,
                                              std::unique_ptr<base::logging_span_holder> span)
{
    return std::move(run).then(
        [held = std::shared_ptr<base::logging_span_holder>(std::move(span))](view_ptr v) { return v; },
        impl::evaluation_target());
}

void executor::collect_statements(const hsql::SelectStatement* statement, const hsql::SetOperationClause* link,
                                  statement_list& out, std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    const from_source item = impl::make_from_source(statement->from, options_.flag_0);
    const std::size_t index = out.size();
    if (!out.empty()) {
        run_cancelled = out.front().run_cancelled;
    } else if (!run_cancelled) {
        run_cancelled = std::make_shared<std::atomic<bool>>(false);
    }
    auto source = async::shared_promise<table>(resolve_from_item(item, run_cancelled));
    out.push_back({std::move(source), statement, link, index, std::move(run_cancelled)});
    if (statement->set_operations == nullptr) {
        return;
    }
    for (const hsql::SetOperationClause* op : *statement->set_operations) {
        if (op != nullptr && op->nested != nullptr) {
            collect_statements(op->nested, op, out);
        }
    }
    out[index].last = out.size() - 1;
}

async::promise<table> executor::resolve_from_item(const from_source& item,
                                                  std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    return sqx::resolve_from_item(shared_from_this(), item, std::move(run_cancelled));
}

executor::parameters executor::parameters_for(const std::string& name) const
{
    // Only a name on the location the parameters were given for gets them
    // (the token also reaches the platform).
    return impl::parameters_for_source(name, credentials_location_, parameters_);
}

async::promise<view_ptr> executor::run_subquery(const hsql::SelectStatement& statement,
                                                std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    // A sub-query is a run of its own: its own span, its own count, its own
    // source cache; but the cancel flag of the run it is part of, which a
    // cancel sets before it reaches the sub-query's promise.
    auto nested =
        executor::make(&statement, owner_, std::string(), view_, options_, parameters_, credentials_location_);
    return nested->run_internal(std::move(run_cancelled));
}

void executor::cancel_sources(const statement_list& statements)
{
    // The flag first: a stage that starts after the cancel returned finds
    // it set.
    if (!statements.empty()) {
        statements.front().run_cancelled->store(true, std::memory_order_release);
    }
    for (const auto& entry : statements) {
        entry.source.cancel();
    }
}

async::promise<std::vector<view_list>> executor::evaluate_statements(const statement_list& statements,
                                                                     const nd::array& parameters)
{
    std::vector<async::promise<view_list>> per_statement;
    per_statement.reserve(statements.size());
    for (const auto& entry : statements) {
        auto source = entry.source.get_promise();
        // A named source is opened on the main queue and settles there: its
        // statement is evaluated on a worker, which leaves the queue free
        // for the other runs.
        auto target =
            source.is_ready() ? impl::evaluation_target() : async::targets::on_queue_or_here(async::general_bg_queue());
        per_statement.push_back(std::move(source).then(
            [self = shared_from_this(), statement = entry.statement, parameters, run_cancelled = entry.run_cancelled](
                table t) { return self->statement_stage(std::move(t), statement, parameters, run_cancelled); },
            std::move(target)));
    }
    if (per_statement.size() == 1) {
        // One statement (no set operation) needs no join.
        return std::move(per_statement.front())
            .then(
                [](view_list views) {
                    std::vector<view_list> by_statement;
                    by_statement.push_back(std::move(views));
                    return regroup_by_row(std::move(by_statement));
                },
                impl::evaluation_target());
    }
    return async::when_all(std::move(per_statement), impl::evaluation_target())
        .then([](std::vector<view_list> by_statement) { return regroup_by_row(std::move(by_statement)); },
              impl::evaluation_target());
}

std::vector<view_list> executor::regroup_by_row(std::vector<view_list> by_statement)
{
    // Every statement has one view per parameter row, so statement 0's count
    // is every statement's.
    const std::size_t n = by_statement.empty() ? 0 : by_statement.front().size();
    std::vector<view_list> rows(n);
    for (auto& row : rows) {
        row.reserve(by_statement.size());
    }
    for (auto& views : by_statement) {
        MORVENIC_DEBUG_ASSERT(views.size() == n, "every statement has one view per parameter row");
        for (std::size_t r = 0; r < n && r < views.size(); ++r) {
            rows[r].push_back(std::move(views[r]));
        }
    }
    return rows;
}

} // namespace sqx
