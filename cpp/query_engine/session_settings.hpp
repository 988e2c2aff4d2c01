#pragma once

// What every bridge database is allowed to do. A query runs on one thread,
// spills nothing to disk, and can reach nothing outside the process: no
// local or remote file is read or written, nothing is attached, installed,
// loaded or downloaded. The extensions the queries need (json, icu,
// parquet) are linked into the engine, so switching off their automatic
// installation and loading loses nothing.

#include <memory>

namespace duckdb {
class Connection;
class DBConfig;
} // namespace duckdb

namespace query_engine {

// The options a session's database is created with: one thread, no
// temporary directory, external access and extension installation and
// loading off.
std::unique_ptr<duckdb::DBConfig> make_session_config();

// Sends the session's settings and then locks the configuration, so that no
// statement of the query can change any of them back. A refused setting of
// the sandbox throws std::runtime_error "morvenic pg dialect: failed to lock
// down the session: " followed by the engine's text; the progress bar and
// thread settings are best effort.
void lock_down_session(duckdb::Connection& connection);

} // namespace query_engine
