#pragma once

// One PostgreSQL-dialect query in a database of its own: the session takes
// a fresh, configured in-memory engine database (made ahead, see
// spare_databases.hpp), makes the datasets visible to SQL, runs the query
// and converts its result, and hands the database back for destruction
// before it returns. A session runs on the calling thread (a worker of the
// query queue); sessions share nothing.

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_engine/result_dataset.hpp"
#include "query_engine/session_database.hpp"

namespace duckdb {
class Connection;
}

namespace query_engine {

using result_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// Exposes `view` under `view_name` as a view over `morvenic_scan` and runs
// `query`. A name "s.t" creates the schema s, sets the search path to it and
// names the view t there; identifiers are quoted, embedded quotes doubled.
// Throws std::runtime_error "morvenic pg dialect: failed to set up schema: "
// or "... failed to register input view: " followed by the engine's text,
// and the errors of `execute_pg_query`.
result_promise open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                            const std::string& view_name);
// The same, filling the result dataset `target` yields (see
// `prepare_result_dataset`).
result_promise open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                            const std::string& view_name, async::promise<result_target> target);

// Runs `query`, handing every table name the database does not know to
// `resolver`; each reference gets a scan of its own over the resolved view
// (a name is resolved once).
result_promise open_replacement_session(const std::string& query, table_resolver resolver);
// The same, filling the result dataset `target` yields.
result_promise open_replacement_session(const std::string& query, table_resolver resolver,
                                        async::promise<result_target> target);

// Translates `query`, runs it on `connection`, and converts the result
// into a dataset. Throws std::runtime_error "morvenic pg dialect query
// failed: " followed by the engine's error text.
result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query);
// The same, filling the result dataset `target` yields.
result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query,
                                async::promise<result_target> target);

} // namespace query_engine
