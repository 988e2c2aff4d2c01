#pragma once

// The door of the query language: one query text parsed into its SELECT,
// wrapped in an executor and started. Expected failures (of the view layer
// and of the query language) come back as a failed promise carrying a
// base-class copy (heimdall::exception or sqx::exception) with the same
// message and parameters; any other exception leaves the call.
//
// `parameters` are the credentials and the token (under "token") the
// caller gives for `credentials_location`; empty means the first source the
// query's FROM names. Only FROM names on that location receive them; the
// token also reaches platform URLs; an "http(s)://" name never does.

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace sqx {

using query_parameters = query_source_registry::parameters;

// Runs the query over `view` (which a statement without FROM reads). Logs
// "Running Query: '{text}'... START" once the run is started and "...
// DONE in {elapsed}" when its view or error has arrived, at debug level
// under "morvenic.sqx".
async::promise<view_ptr> query(const std::string& text, view_ptr view, options opts, const query_parameters& parameters,
                               std::string credentials_location = {});

// Runs the query over the sources its FROM clause names. Logs nothing.
async::promise<view_ptr> query(const std::string& text, options opts, const query_parameters& parameters,
                               std::string credentials_location = {});

// The executor of a query text that may hold parameters, with default
// options, not run: an already fulfilled promise, or a failed one as above.
async::promise<std::shared_ptr<executor>> prepare_query(const std::string& text, view_ptr view,
                                                        const query_parameters& parameters,
                                                        std::string credentials_location = {});

} // namespace sqx
