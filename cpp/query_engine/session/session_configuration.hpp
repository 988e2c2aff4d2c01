#pragma once

namespace duckdb {
class Connection;
class DuckDB;
} // namespace duckdb

namespace query_engine {

// Prepares a session's new database and its connection before any other
// statement: installs the top-k pass, sends the settings and locks the
// configuration (see session_settings.hpp), registers the table function
// `morvenic_scan` and the scalar functions. A failure to register the table
// function throws std::runtime_error "Failed to register morvenic_scan
// function: <text>" (also given to the message hook); the session is then
// abandoned by its caller.
void configure_session(duckdb::DuckDB& database, duckdb::Connection& connection);

} // namespace query_engine
