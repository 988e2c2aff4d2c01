/*
 * Runs one PostgreSQL-dialect query in an in-memory database that lives only as long as the call.
 * Datasets reach SQL through the table function `morvenic_scan`, which is given the numeric id of
 * a registered scan source. One entry point registers a single source up front and wraps it in a
 * view; the other installs a callback that makes sources as the engine meets unknown table names.
 * Both end in the same translate, run and convert step. Local declaration order matters
 * throughout, because destructors undo the setup in reverse.
 */
#include "query_engine/query_session.hpp"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/tableref/table_function_ref.hpp"
#include "query_engine/result_conversion.hpp"
#include "query_engine/result_dataset.hpp"
#include "query_engine/scan_source.hpp"
#include "query_engine/scan_source_registry.hpp"
#include "query_engine/session_configuration.hpp"
#include "query_engine/session_settings.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace query_engine {

namespace {

// Doubling embedded quotes keeps the whole text one identifier: a"b becomes "a""b".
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
    // The engine reports a failed statement in the result instead of throwing, so an unchecked
    // error would go unnoticed.
    if (result->HasError()) {
        throw std::runtime_error(prefix + result->GetError());
    }
}

// The qualified, quoted name of the view; creates the schema of a dotted
// name and makes it the search path.
std::string register_name(duckdb::Connection& connection, const std::string& view_name)
{
    // Only the first dot splits: "a.b.c" gives schema "a" and view "b.c", quoted as one
    // identifier.
    const auto dot = view_name.find('.');
    if (dot == std::string::npos) {
        return quoted(view_name);
    }
    const auto schema = quoted(view_name.substr(0, dot));
    constexpr const char* failed = "morvenic pg dialect: failed to set up schema: ";
    run_or_throw(connection, "CREATE SCHEMA IF NOT EXISTS " + schema, failed);
    // The schema has to exist by now, since the engine rejects a search path that names an unknown
    // one.
    run_or_throw(connection, "SET search_path TO " + schema, failed);
    return schema + "." + quoted(view_name.substr(dot + 1));
}

// State of the replacement callback for one database. `views` caches what the resolver returned
// per name, while `sources` owns one scan source per table reference; holding them by pointer
// keeps their addresses stable as the vector grows.
struct morvenic_replacement_data final : duckdb::ReplacementScanData {
    table_resolver resolver;
    std::map<std::string, std::shared_ptr<heimdall::dataset_view>> views;
    std::vector<std::unique_ptr<scan_source>> sources;
    // Set once the database exists; the scans are registered with it.
    const duckdb::DatabaseInstance* database = nullptr;
};

// Drops the database's registrations before the database goes, so that no
// later database at the same address finds them.
class registrations_of {
public:
    explicit registrations_of(const duckdb::DatabaseInstance& database) : database_(database) {}
    ~registrations_of() { unregister_scan_sources(database_); }
    registrations_of(const registrations_of&) = delete;
    registrations_of& operator=(const registrations_of&) = delete;

private:
    // Held by reference, so this object must be declared after the database it names.
    const duckdb::DatabaseInstance& database_;
};

duckdb::unique_ptr<duckdb::TableRef> replacement_scan(duckdb::ClientContext&, duckdb::ReplacementScanInput& input,
                                                     duckdb::optional_ptr<duckdb::ReplacementScanData> data)
{
    if (!data) {
        return nullptr;
    }
    auto& state = data->Cast<morvenic_replacement_data>();
    const auto& name = input.table_name;
    auto found = state.views.find(name);
    if (found == state.views.end()) {
        auto view = state.resolver(name);
        if (!view) {
            // Null declines the name, and the engine goes on to report an unknown table. The miss
            // is not cached, so a later reference asks the resolver again.
            return nullptr;
        }
        found = state.views.emplace(name, std::move(view)).first;
    }
    // Joining a table to itself resolves the name once but makes two sources over the same view,
    // each registered separately.
    auto source = std::make_unique<dataset_view_scan_source>(found->second, name);
    register_scan_source(*state.database, *source);
    // Read before the move below, which leaves `source` null.
    const auto id = scan_source_id(*source);
    state.sources.push_back(std::move(source));
    auto ref = duckdb::make_uniq<duckdb::TableFunctionRef>();
    duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> arguments;
    arguments.push_back(duckdb::make_uniq<duckdb::ConstantExpression>(duckdb::Value::UBIGINT(id)));
    ref->function = duckdb::make_uniq<duckdb::FunctionExpression>("morvenic_scan", std::move(arguments));
    return ref;
}

} // namespace

result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query)
{
    auto result = connection.Query(translate_pg_query(query));
    if (result->HasError()) {
        throw std::runtime_error("morvenic pg dialect query failed: " + result->GetError());
    }
    return make_result_dataset(materialize_result(*result));
}

result_promise open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                            const std::string& view_name)
{
    auto config = make_session_config();
    duckdb::DuckDB database(":memory:", config.get());
    duckdb::Connection connection(database);
    configure_session(database, connection);
    dataset_view_scan_source source(std::move(view), view_name);
    // Declared after `source`, so it is destroyed first, while the source still exists.
    scan_source_registration registration(*database.instance, source);
    const auto name = register_name(connection, view_name);
    run_or_throw(connection,
                 "CREATE OR REPLACE VIEW " + name + " AS SELECT * FROM morvenic_scan(CAST(" +
                     std::to_string(scan_source_id(source)) + " AS UBIGINT))",
                 "morvenic pg dialect: failed to register input view: ");
    // Everything the result needs is copied out of the engine here; the
    // source, the connection and the database then go, in that order.
    return execute_pg_query(connection, query);
}

result_promise open_replacement_session(const std::string& query, table_resolver resolver)
{
    auto config = make_session_config();
    auto data = duckdb::make_uniq<morvenic_replacement_data>();
    data->resolver = std::move(resolver);
    // The raw pointer stays valid after the move below, because only ownership changes hands, not
    // the object.
    auto* state = data.get();
    config->replacement_scans.emplace_back(&replacement_scan, std::move(data));
    duckdb::DuckDB database(":memory:", config.get());
    // Must be set before the query runs: the callback dereferences it for each table it resolves.
    state->database = database.instance.get();
    // Destroyed after the connection but before the database.
    const registrations_of registrations(*database.instance);
    duckdb::Connection connection(database);
    configure_session(database, connection);
    return execute_pg_query(connection, query);
}

} // namespace query_engine
