#include "query_engine/session_settings.hpp"

#include <stdexcept>
#include <string>

#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"

namespace query_engine {

std::unique_ptr<duckdb::DBConfig> make_session_config()
{
    auto config = std::make_unique<duckdb::DBConfig>();
    auto& options = config->options;
    options.maximum_threads = 1;
    options.use_temporary_directory = false;
    options.enable_external_access = false;
    options.autoinstall_known_extensions = false;
    options.autoload_known_extensions = false;
    return config;
}

void lock_down_session(duckdb::Connection& connection)
{
    // Cosmetic: a failure leaves the engine's default. The engine starts no
    // worker thread of its own: with one thread counted as external, the
    // query runs wholly on the thread that sends it.
    connection.Query("SET enable_progress_bar = false");
    // The sandbox, in this order: the lock comes last, since it refuses
    // every later SET of a global option.
    for (const char* statement :
         {"SET autoinstall_known_extensions = false", "SET autoload_known_extensions = false",
          "SET enable_external_access = false", "SET lock_configuration = true"}) {
        auto result = connection.Query(statement);
        if (result->HasError()) {
            throw std::runtime_error("morvenic pg dialect: failed to lock down the session: " + result->GetError());
        }
    }
}

} // namespace query_engine
