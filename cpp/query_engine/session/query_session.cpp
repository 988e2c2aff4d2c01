#include "query_engine/session/query_session.hpp"

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/out_of_memory.hpp"
#include "duckdb/common/enums/pending_execution_result.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/pending_query_result.hpp"
#include "duckdb/main/query_result.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/results/result_collector.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/scan/scan_source_registry.hpp"
#include "query_engine/session/engine_errors.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/optimizer_passes.hpp"
#include "query_engine/session/session_settings.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace query_engine {

namespace {

std::string quoted(const std::string& identifier)
{
    std::string out = "\"";
    for (const char c : identifier) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

void run_or_throw(duckdb::Connection& connection, const std::string& sql, const char* prefix)
{
    auto result = connection.Query(sql);
    throw_if_engine_failed(prefix, *result);
}

// The qualified, quoted name of the view; creates the schema of a dotted
// name and makes it the search path. What it creates is undone when the
// database is reset for another query.
std::string register_name(session_database& database, const std::string& view_name)
{
    auto& connection = database.connection();
    const auto dot = view_name.find('.');
    if (dot == std::string::npos) {
        return quoted(view_name);
    }
    const auto schema = quoted(view_name.substr(0, dot));
    constexpr const char* failed = "morvenic pg dialect: failed to set up schema: ";
    database.undo_on_reset("DROP SCHEMA IF EXISTS " + schema);
    run_or_throw(connection, "CREATE SCHEMA IF NOT EXISTS " + schema, failed);
    run_or_throw(connection, "SET search_path TO " + schema, failed);
    return schema + "." + quoted(view_name.substr(dot + 1));
}

// The name and engine type of every column the view shows, in order: two
// sources with the same signature make views of the same shape.
std::string input_view_signature(const scan_source& source)
{
    std::string out;
    for (int i = 0; i < source.column_count(); ++i) {
        out += source.column_name(i);
        out += '\0';
        out += source.column_engine_type(i).ToString();
        out += '\0';
    }
    return out;
}

// Throws "morvenic pg dialect query failed: " followed by the engine's text
// when `result` holds the engine's error (see throw_engine_error).
void throw_if_failed(duckdb::BaseQueryResult& result)
{
    throw_if_engine_failed("morvenic pg dialect query failed: ", result);
}

// Runs the query's engine tasks on this thread until its result is ready.
// While no task is queued the helpers hold the rest of the plan's work: this
// thread yields between its looks for more, so that on a busy machine a
// helper waiting for a core runs instead of this thread's polling, which
// would otherwise spin through the engine's locks until the last of them is
// done (on an idle core the yield returns at once: the thread polls as the
// engine's own loop does). It stays runnable, so the tasks left for it once
// the helpers go are taken up at once. A blocked task is waited for as the
// engine asks: it wakes this thread when it is scheduled again.
std::unique_ptr<duckdb::QueryResult> run_to_result(duckdb::PendingQueryResult& pending)
{
    for (;;) {
        const auto state = pending.ExecuteTask();
        if (state == duckdb::PendingExecutionResult::EXECUTION_ERROR) {
            // The query's own error, not the refusal to fetch a failed
            // query's result.
            throw_if_failed(pending);
            break;
        }
        if (duckdb::PendingQueryResult::IsResultReady(state)) {
            break;
        }
        if (state == duckdb::PendingExecutionResult::BLOCKED) {
            pending.WaitForTask();
        } else if (state == duckdb::PendingExecutionResult::NO_TASKS_AVAILABLE) {
            std::this_thread::yield();
        }
    }
    return pending.Execute();
}

// The result `session` hands off, returned once the session has ended.
template <typename Session>
result_promise kept_result(Session&& session)
{
    result_promise kept;
    result_handoff keep = [&kept](result_promise assembled) { kept = std::move(assembled); };
    session(keep);
    return kept;
}

// Hands the database back when the session ends, however it ends.
class database_lease {
public:
    database_lease() : database_(take_session_database()) {}
    ~database_lease() { retire_session_database(std::move(database_), announced_); }
    database_lease(const database_lease&) = delete;
    database_lease& operator=(const database_lease&) = delete;

    session_database& operator*() noexcept { return database_; }

    // `handoff`, announcing the database's return before the result is
    // handed on: the caller's next query may start before the session ends.
    result_handoff announcing(result_handoff& handoff)
    {
        return [this, &handoff](result_promise assembled) {
            if (!announced_) {
                announced_ = true;
                announce_session_database_return();
            }
            handoff(std::move(assembled));
        };
    }

private:
    session_database database_;
    bool announced_ = false;
};

// Runs the statements parsed from `sql` (see `execute_pg_query`).
void execute_statements(duckdb::Connection& connection, const std::string& sql,
                        duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements,
                        async::promise<result_target> target, result_handoff& handoff)
{
    // The query's engine threads: its scans borrow helpers from the budget
    // as their rows warrant. Declared before the result, so that the
    // helpers leave the database (and hand their threads back) only after
    // the result is through with it.
    query_threads threads(*connection.context->db);
    // A single statement runs as it was parsed and checked. Its rows are
    // collected by the engine's threads as they come, in the scan's order,
    // and converted once the engine is done: streamed instead, every few
    // chunks would stop the scan's threads until this one had taken them,
    // and a scan of many rows would spend more time waking threads than
    // reading. Several statements run through the text, which the engine
    // runs one after another.
    std::unique_ptr<duckdb::QueryResult> result;
    if (statements.size() == 1) {
        auto pending = [&] {
            // The statement is planned with the passes its shape can use,
            // and its rows are converted as the engine collects them.
            const optimizer_pass_scope passes(*connection.context, statements.front().get());
            const converted_result_scope converting(*connection.context);
            return connection.PendingQuery(std::move(statements.front()), false);
        }();
        throw_if_failed(*pending);
        try {
            result = run_to_result(*pending);
        } catch (const duckdb::Exception&) {
            // A task failing on another engine thread while this one waits
            // makes the engine refuse to go on, in an error of its own that
            // quotes the query's: the query's own error is what it reports.
            throw_if_failed(*pending);
            throw;
        }
    } else {
        result = connection.Query(sql);
    }
    throw_if_failed(*result);
    std::shared_ptr<materialized_columns> columns;
    try {
        columns = materialize_result(*result);
    } catch (const duckdb::Exception& e) {
        // The engine's error reported while the rows were fetched (a task
        // of another thread failing meanwhile) is the query's error.
        throw_if_failed(*result);
        // The conversion's own errors (an unsupported type, a value out of
        // range) carry their text, not the engine's error record.
        const duckdb::ErrorData error(e);
        if (error.Type() == duckdb::ExceptionType::OUT_OF_MEMORY) {
            throw base::out_of_memory(error.RawMessage());
        }
        throw std::runtime_error(error.RawMessage());
    }
    // An error of the engine part way through the stream ends it early: the
    // rows converted so far are dropped with the query's error.
    throw_if_failed(*result);
    // The result is handed on once assembled; the engine's objects of the
    // query go after that, as the session's database and sources do.
    handoff(fill_result_dataset(std::move(target), std::move(columns)));
}

} // namespace

void execute_pg_query(duckdb::Connection& connection, const std::string& query, async::promise<result_target> target,
                      result_handoff& handoff)
{
    const auto sql = translate_pg_query(query);
    execute_statements(connection, sql, refuse_session_changes(connection, sql), std::move(target), handoff);
}

result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query,
                                async::promise<result_target> target)
{
    return kept_result(
        [&](result_handoff& handoff) { execute_pg_query(connection, query, std::move(target), handoff); });
}

result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query)
{
    return execute_pg_query(connection, query, prepare_result_dataset());
}

result_promise open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                            const std::string& view_name)
{
    // The result dataset is created and opened on the main queue while the
    // engine runs here.
    return open_session(std::move(view), query, view_name, prepare_result_dataset());
}

result_promise open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                            const std::string& view_name, async::promise<result_target> target)
{
    return kept_result(
        [&](result_handoff& handoff) { open_session(std::move(view), query, view_name, std::move(target), handoff); });
}

void open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query, const std::string& view_name,
                  async::promise<result_target> target, result_handoff& handoff)
{
    database_lease lease;
    auto& database = *lease;
    auto& connection = database.connection();
    auto announcing = lease.announcing(handoff);
    dataset_view_scan_source source(std::move(view), view_name);
    constexpr const char* failed = "morvenic pg dialect: failed to register input view: ";
    if (view_name.find('.') == std::string::npos) {
        const auto sql = translate_pg_query(query);
        // A plain point query over the view is answered by the scan alone;
        // the plainest texts of one are recognised without the engine's
        // parser, which costs about as much as the scan.
        const auto plainest = recognise_point_query_text(sql, source, view_name);
        if (plainest) {
            if (auto columns = answer_point_query(*connection.context, source, *plainest)) {
                announcing(fill_result_dataset(std::move(target), std::move(columns)));
                return;
            }
        }
        auto statements = refuse_session_changes(connection, sql);
        // The parsed statement is the same point query when the text was
        // recognised already: its scan wanted more threads.
        if (statements.size() == 1 && !plainest) {
            if (const auto point = recognise_point_query(*statements.front(), source, view_name)) {
                if (auto columns = answer_point_query(*connection.context, source, *point)) {
                    announcing(fill_result_dataset(std::move(target), std::move(columns)));
                    return;
                }
            }
        }
        // An undotted name keeps its view for the next query of this
        // database: the view reads whichever source is registered under the
        // kept identity, so it serves the rows of this query's own source,
        // and it is made again whenever the name or the columns differ.
        scan_source_registration registration(*database.database().instance, kept_view_source_id, source);
        auto signature = input_view_signature(source);
        const auto* kept = database.kept_input_view();
        if (kept == nullptr || kept->name != view_name || kept->signature != signature) {
            if (kept != nullptr && kept->name != view_name) {
                const auto old = quoted(kept->name);
                database.forget_input_view();
                run_or_throw(connection, "DROP VIEW IF EXISTS " + old, failed);
            }
            database.forget_input_view();
            run_or_throw(connection,
                         "CREATE OR REPLACE VIEW " + quoted(view_name) + " AS SELECT * FROM morvenic_scan(CAST(" +
                             std::to_string(kept_view_source_id) + " AS UBIGINT))",
                         failed);
            database.keep_input_view({view_name, std::move(signature)});
        }
        execute_statements(connection, sql, std::move(statements), std::move(target), announcing);
        return;
    }
    if (const auto* kept = database.kept_input_view()) {
        // No other name may reach this query's rows through an old view.
        const auto old = quoted(kept->name);
        database.forget_input_view();
        run_or_throw(connection, "DROP VIEW IF EXISTS " + old, failed);
    }
    scan_source_registration registration(*database.database().instance, source);
    const auto name = register_name(database, view_name);
    database.undo_on_reset("DROP VIEW IF EXISTS " + name);
    run_or_throw(connection,
                 "CREATE OR REPLACE VIEW " + name + " AS SELECT * FROM morvenic_scan(CAST(" +
                     std::to_string(scan_source_id(source)) + " AS UBIGINT))",
                 failed);
    // Everything the result needs is copied out of the engine here; once
    // the result is handed off the source goes, then the database is handed
    // back.
    execute_pg_query(connection, query, std::move(target), announcing);
}

result_promise open_replacement_session(const std::string& query, table_resolver resolver)
{
    return open_replacement_session(query, std::move(resolver), prepare_result_dataset());
}

result_promise open_replacement_session(const std::string& query, table_resolver resolver,
                                        async::promise<result_target> target)
{
    return kept_result([&](result_handoff& handoff) {
        open_replacement_session(query, std::move(resolver), std::move(target), handoff);
    });
}

void open_replacement_session(const std::string& query, table_resolver resolver, async::promise<result_target> target,
                              result_handoff& handoff)
{
    database_lease lease;
    auto& database = *lease;
    database.replacements().resolver = std::move(resolver);
    struct forget {
        session_database& database;
        ~forget() { database.forget_sources(); }
    } const sources{database};
    auto announcing = lease.announcing(handoff);
    execute_pg_query(database.connection(), query, std::move(target), announcing);
}

} // namespace query_engine
