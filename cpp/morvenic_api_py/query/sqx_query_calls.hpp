#pragma once

// What the query bindings share: the `sqx` submodule's functions, `Executor`
// and the query methods of `DatasetView`. Every function here is called with
// the interpreter lock held unless it says otherwise.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api_py/storage/credentials_argument.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/batch_run.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace morvenic_api_py::sqx_calls {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using executor_ptr = std::shared_ptr<sqx::executor>;
using optional_creds = std::optional<::morvenic_api_py::credentials_argument>;
using optional_token = std::optional<std::string>;

enum class dialect { sqx, postgres };

// "sqx" is the query language, "postgres" and "pg" the SQL bridge, compared
// exactly. Anything else raises ValueError "dialect must be 'sqx' or
// 'postgres'" before any work starts.
dialect parse_dialect(std::string_view name);

// The parameters a query's sources are opened with: the pairs of `creds`,
// and `token` under "token" unless `creds` holds that key already.
sqx::query_parameters parameter_map(const optional_creds& creds, const optional_token& token);

// The options of every query started from the `sqx` submodule, of prepared
// executors and of explains: every flag on but the last, the default search
// configuration.
sqx::options fixed_options();

// The options of a query over `view`: the search configuration of the
// dataset `view` is (its `query_config` as it is now), the defaults for any
// other view. Reads the dataset's settings under the interpreter lock.
sqx::options view_options(const view_ptr& view);

// An executor for `text` (statement parameters allowed, a nested query
// holding one refused) over `view` or the sources FROM names: a settled
// promise, failed by an error of the query language or the views. Lock
// released.
async::promise<executor_ptr> prepare(const std::string& text, view_ptr view, const sqx::query_parameters& parameters);

// The plan of `text`, as `prepare` builds its executor. Lock released.
async::promise<sqx::explain_query_result> explain(const std::string& text, view_ptr view,
                                                  const sqx::query_parameters& parameters);

// A result view as an object of its most derived registered class.
pybind11::object view_to_python(view_ptr&& view);
// The views of a batch run, in order, as a Python list.
pybind11::object views_to_python(sqx::batch_views&& views);

// Waits for a query's view with the lock released, running the signal
// handlers every half second (a raising handler cancels the query), and
// hands the view to Python. When the thread's last query ended within 200
// microseconds, the thread first watches the query that long, yielding the
// processor, before it sleeps (py_core::watched_wait). The caller holds the
// lock.
pybind11::object wait_for_view(async::promise<view_ptr> running);

// Starts a query with `start` and waits for its view as above, in one
// release of the lock; what `start` throws is raised. The caller holds
// the lock.
pybind11::object start_and_wait_for_view(const std::function<async::promise<view_ptr>()>& start);

// Waits for a plan in the same way and hands it to Python as
// `ExplainQueryResult`.
pybind11::object wait_for_plan(async::promise<sqx::explain_query_result> planning);

// Reads a settled executor promise: the `Executor`, or its error raised.
pybind11::object executor_to_python(async::promise<executor_ptr> prepared);

// A `Future` of a query's view.
pybind11::object view_future(async::promise<view_ptr> running);

} // namespace morvenic_api_py::sqx_calls
