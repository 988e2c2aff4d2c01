#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_engine/session/query_session.hpp"

namespace query_engine {

// Where a plain point query of the plainest text may be answered: on the
// calling thread, which then waits for its few reads, or like every other
// query by the query queue, so that the call returns at once (what an
// asynchronous call asks for: its reads may wait on remote storage).
enum class point_query_place { caller, queue };

// Runs a PostgreSQL-dialect query over the state `view` holds now, offered
// to the text as `view_name`. Every query but a plain point query answered
// on the caller (see `point_query_place`) is queued on the query queue and
// the call returns at once. The promise yields the result's dataset view or
// fails with the error of the failing step; a query cancelled before its
// worker starts it does not run.
result_promise run_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                         const std::string& view_name, point_query_place place = point_query_place::caller);

// The same for a query that names its datasets itself: every table name is
// handed to `resolver`.
result_promise run_resolved_query(const std::string& query, table_resolver resolver);

} // namespace query_engine
