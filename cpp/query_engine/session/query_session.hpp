#pragma once

// One PostgreSQL-dialect query in a database of its own: the session takes
// a fresh, configured in-memory engine database (made ahead, see
// spare_databases.hpp), makes the datasets visible to SQL, runs the query
// and converts its result, and hands the database back for destruction
// before it returns. A session runs on the calling thread (a worker of the
// query queue); sessions share nothing.

#include <memory>
#include <string>

#include <absl/functional/any_invocable.h>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "query_engine/session/session_database.hpp"

namespace duckdb {
class Connection;
}

namespace query_engine {

using result_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// Takes the query's result as soon as it is assembled, while the session
// still holds its database, sources and engine objects: the caller can hand
// the result on before they are let go of. Called once at most; not called
// when the session throws first.
using result_handoff = absl::AnyInvocable<void(result_promise)>;

// Exposes `view` under `view_name` as a view over `morvenic_scan` and runs
// `query`; a plain point query over an undotted name is answered by the
// scan alone instead (see direct_point_query.hpp). A name "s.t" creates the schema s, sets the search path to it and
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
// The same, handing the result to `handoff` before the session ends.
void open_session(std::shared_ptr<heimdall::dataset_view> view, const std::string& query, const std::string& view_name,
                  async::promise<result_target> target, result_handoff& handoff);

// Runs `query`, handing every table name the database does not know to
// `resolver`; each reference gets a scan of its own over the resolved view
// (a name is resolved once).
result_promise open_replacement_session(const std::string& query, table_resolver resolver);
// The same, filling the result dataset `target` yields.
result_promise open_replacement_session(const std::string& query, table_resolver resolver,
                                        async::promise<result_target> target);
// The same, handing the result to `handoff` before the session ends.
void open_replacement_session(const std::string& query, table_resolver resolver, async::promise<result_target> target,
                              result_handoff& handoff);

// Translates `query`, runs it on `connection`, and converts the result
// into a dataset. Throws std::runtime_error "morvenic pg dialect query
// failed: " followed by the engine's error text.
result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query);
// The same, filling the result dataset `target` yields.
result_promise execute_pg_query(duckdb::Connection& connection, const std::string& query,
                                async::promise<result_target> target);
// The same, handing the result to `handoff` before the engine's objects of
// the query are destroyed.
void execute_pg_query(duckdb::Connection& connection, const std::string& query, async::promise<result_target> target,
                      result_handoff& handoff);

} // namespace query_engine
