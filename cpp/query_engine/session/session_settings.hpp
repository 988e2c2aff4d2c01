#pragma once

// What every bridge database is allowed to do. A query runs on its worker
// and the engine threads it borrows, holds what the process-wide engine pool
// allows and spills the rest to its database's own directory under the
// engine's temporary directory (the engine's only files), and can reach
// nothing else outside the process: no other local or remote file is read
// or written, nothing is attached, installed,
// loaded or downloaded. The extensions the queries need (json, icu,
// parquet) are linked into the engine, so switching off their automatic
// installation and loading loses nothing. Nor can a query change what the
// session is: its settings, its logging, its secrets, its extensions and its
// attached databases stay as they were made.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "duckdb/common/unique_ptr.hpp"
#include "duckdb/common/vector.hpp"
#include "duckdb/parser/sql_statement.hpp"

namespace duckdb {
class Connection;
class DBConfig;
class DuckDB;
} // namespace duckdb

namespace query_engine {

// The options a session's database is created with: as many threads as the
// engine budget holds, all external (the engine starts none), the shared
// buffer pool and a spill directory of its own, external access and
// extension installation and loading off.
std::unique_ptr<duckdb::DBConfig> make_session_config();

// Sends the session's settings and then locks the configuration, so that no
// statement of the query can change any of them back. A refused setting of
// the sandbox throws std::runtime_error "morvenic pg dialect: failed to lock
// down the session: " followed by the engine's text (base::out_of_memory
// when the engine ran out of memory); the progress bar and
// thread settings are best effort.
void lock_down_session(duckdb::Connection& connection);

// Stores the value every setting without a reader of its own has now (its
// default, unless set) as the database's own value. The engine reads such a
// setting by name each time it parses, plans or runs a statement, and finds
// an unset one only after parsing its type and casting its default text;
// stored, it is found at once, with the same value and scope. Run once,
// while the database is set up and no query can reach it.
void store_setting_values(duckdb::DuckDB& database);

// The table functions a query may call: they read the query's datasets, make
// rows from their arguments or describe the catalog, and change nothing.
std::span<const std::string_view> allowed_table_functions() noexcept;

// Drops every table function and table macro outside the allowed ones from
// the database's catalog, so that no query reaches them under any form (a
// FROM clause, CALL, a view, a macro). Run once, while the database is set
// up; engine errors pass through.
void restrict_table_functions(duckdb::Connection& connection);

// Checks every statement of `sql` before any of it runs. A query may read,
// and make and change tables, views, macros and types of its own database;
// it may not set, reset or pragma anything, attach, detach, install or load,
// copy, export or import, nor create or drop a secret. Throws
// std::runtime_error "morvenic pg dialect query failed: " followed by the
// parser's error, or by "<kind> statements are not allowed" naming the
// refused statement's kind. Returns the checked statements, so that the
// query runs what was checked without parsing its text again.
duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> refuse_session_changes(duckdb::Connection& connection,
                                                                                const std::string& sql);

} // namespace query_engine
