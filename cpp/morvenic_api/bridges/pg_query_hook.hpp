#pragma once

#include <functional>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace morvenic_api {

// Runs a query of the PostgreSQL dialect over a view, offered to the text
// under the name `source`; the SQL engine bridge installs it at module
// start. Called on the general background pool.
using pg_query_function = std::function<async::promise<std::shared_ptr<heimdall::dataset_view>>(
    std::shared_ptr<heimdall::dataset_view> view, const std::string& query, const std::string& source)>;

// The installed hook, or an empty function. Any thread.
pg_query_function pg_query_hook();
// Installs (or, with an empty function, removes) the hook. Any thread.
void set_pg_query_hook(pg_query_function hook);

} // namespace morvenic_api
