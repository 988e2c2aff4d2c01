#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_engine/session/query_session.hpp"

namespace query_engine {

// Queues a PostgreSQL-dialect query over `view`, offered to the text as
// `view_name`, on the query queue and returns at once. The promise yields
// the result's dataset view or fails with the error of the failing step; a
// query cancelled before its worker starts it does not run.
result_promise run_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                         const std::string& view_name);

// The same for a query that names its datasets itself: every table name is
// handed to `resolver`.
result_promise run_resolved_query(const std::string& query, table_resolver resolver);

} // namespace query_engine
