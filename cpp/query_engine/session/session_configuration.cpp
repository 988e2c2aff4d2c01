/*
 * Turns a newly opened database into one that can run queries, once in its life: a reset replaces
 * the connection without coming back here, so whatever later queries need must be held by the
 * database, not the connection.
 */
#include "query_engine/session/session_configuration.hpp"

#include <stdexcept>
#include <string>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/parsed_data/create_table_function_info.hpp"
#include "query_engine/functions/scalar_functions.hpp"
#include "query_engine/pushdown/topk_pushdown.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "query_engine/session/messages.hpp"
#include "query_engine/session/session_settings.hpp"

namespace query_engine {

void configure_session(duckdb::DuckDB& database, duckdb::Connection& connection)
{
    // Every session has a database of its own, so each carries one entry.
    duckdb::DBConfig::GetConfig(*database.instance).optimizer_extensions.push_back(make_topk_extension());
    lock_down_session(connection);
    store_setting_values(database);
    try {
        connection.BeginTransaction();
        // The system catalog is skipped when a reset compares catalog contents, and the
        // replacement scan calls this function by name.
        duckdb::CreateTableFunctionInfo info(make_morvenic_scan_function());
        duckdb::Catalog::GetSystemCatalog(*connection.context).CreateTableFunction(*connection.context, info);
        connection.Commit();
    } catch (const std::exception& e) {
        const std::string text = std::string("Failed to register morvenic_scan function: ") + e.what();
        log_message(3, "%s", text.c_str());
        // No rollback is needed, as the session_database constructor releases connection and
        // database on any exception.
        throw std::runtime_error(text);
    }
    // With the scan registered, nothing else a query may not call is left.
    restrict_table_functions(connection);
    // Errors from here pass on without the prefix above.
    register_scalar_functions(connection);
}

} // namespace query_engine
