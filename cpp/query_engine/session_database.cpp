#include "query_engine/session_database.hpp"

#include <exception>
#include <utility>

#include "duckdb/logging/log_manager.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/tableref/table_function_ref.hpp"
#include "query_engine/messages.hpp"
#include "query_engine/scan_source.hpp"
#include "query_engine/scan_source_registry.hpp"
#include "query_engine/session_configuration.hpp"
#include "query_engine/session_settings.hpp"

namespace query_engine {

namespace {

// The engine's handle on the state; the state itself outlives the database.
struct replacement_scan_data final : duckdb::ReplacementScanData {
    explicit replacement_scan_data(replacement_scan_state& s) : state(s) {}
    replacement_scan_state& state;
};

duckdb::unique_ptr<duckdb::TableRef> replacement_scan(duckdb::ClientContext& context,
                                                     duckdb::ReplacementScanInput& input,
                                                     duckdb::optional_ptr<duckdb::ReplacementScanData> data)
{
    if (!data) {
        return nullptr;
    }
    auto& state = data->Cast<replacement_scan_data>().state;
    if (!state.resolver) {
        return nullptr;
    }
    const auto& name = input.table_name;
    auto found = state.views.find(name);
    if (found == state.views.end()) {
        auto view = state.resolver(name);
        if (!view) {
            return nullptr;
        }
        found = state.views.emplace(name, std::move(view)).first;
    }
    auto source = std::make_unique<dataset_view_scan_source>(found->second, name);
    register_scan_source(duckdb::DatabaseInstance::GetDatabase(context), *source);
    const auto id = scan_source_id(*source);
    state.sources.push_back(std::move(source));
    auto ref = duckdb::make_uniq<duckdb::TableFunctionRef>();
    duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> arguments;
    arguments.push_back(duckdb::make_uniq<duckdb::ConstantExpression>(duckdb::Value::UBIGINT(id)));
    ref->function = duckdb::make_uniq<duckdb::FunctionExpression>("morvenic_scan", std::move(arguments));
    return ref;
}

} // namespace

session_database::session_database() : replacements_(std::make_unique<replacement_scan_state>())
{
    auto config = make_session_config();
    config->replacement_scans.emplace_back(&replacement_scan,
                                           duckdb::make_uniq<replacement_scan_data>(*replacements_));
    database_ = std::make_unique<duckdb::DuckDB>(":memory:", config.get());
    connection_ = std::make_unique<duckdb::Connection>(*database_);
    try {
        configure_session(*database_, *connection_);
    } catch (...) {
        release();
        throw;
    }
}

session_database::session_database(session_database&&) noexcept = default;

session_database& session_database::operator=(session_database&& other) noexcept
{
    if (this != &other) {
        release();
        replacements_ = std::move(other.replacements_);
        database_ = std::move(other.database_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

session_database::~session_database()
{
    release();
}

void session_database::forget_sources() noexcept
{
    if (database_) {
        // No later database at the same address may find these sources.
        unregister_scan_sources(*database_->instance);
    }
    if (replacements_) {
        replacements_->sources.clear();
        replacements_->views.clear();
        replacements_->resolver = nullptr;
    }
}

namespace {

// Whether the engine can tear the database down without writing anywhere:
// its logs go to memory. Logs held for a file or another store are written
// while the connection and the database are destroyed, where a failure (a
// path the sandbox refuses, a full disk) cannot be caught and would end the
// process.
bool destroyed_in_memory(duckdb::DuckDB& database) noexcept
{
    try {
        return database.instance->GetLogManager().GetConfig().storage == duckdb::LogConfig::IN_MEMORY_STORAGE_NAME;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void session_database::release() noexcept
{
    forget_sources();
    if (database_ && !destroyed_in_memory(*database_)) {
        // Nothing a query may run sets this up; should it happen anyway, the
        // database is abandoned, not destroyed, with the state its
        // replacement scan reads.
        log_message(3, "pg_morvenic: a query database whose logs leave memory is abandoned, not destroyed");
        static_cast<void>(connection_.release());
        static_cast<void>(database_.release());
        static_cast<void>(replacements_.release());
        return;
    }
    connection_.reset();
    database_.reset();
    replacements_.reset();
}

} // namespace query_engine
