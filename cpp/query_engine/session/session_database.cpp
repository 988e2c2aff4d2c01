#include "query_engine/session/session_database.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/logging/log_manager.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/tableref/table_function_ref.hpp"
#include "query_engine/results/result_collector.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/scan/scan_source_registry.hpp"
#include "query_engine/session/engine_memory.hpp"
#include "query_engine/session/messages.hpp"
#include "query_engine/session/session_configuration.hpp"
#include "query_engine/session/session_settings.hpp"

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

session_database::session_database()
    : replacements_(std::make_unique<replacement_scan_state>())
    , memory_(std::make_shared<engine_memory>(current_kept_engine_memory_limits()))
{
    auto config = make_session_config();
    config->allocator = make_engine_allocator(memory_);
    config->replacement_scans.emplace_back(&replacement_scan, duckdb::make_uniq<replacement_scan_data>(*replacements_));
    database_ = std::make_unique<duckdb::DuckDB>(":memory:", config.get());
    try {
        open_connection();
        configure_session(*database_, *connection_);
        configured_contents_ = catalog_contents(*connection_);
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
        memory_ = std::move(other.memory_);
        database_ = std::move(other.database_);
        connection_ = std::move(other.connection_);
        configured_contents_ = std::move(other.configured_contents_);
        undo_statements_ = std::move(other.undo_statements_);
        kept_view_ = std::move(other.kept_view_);
        kept_contents_ = std::move(other.kept_contents_);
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

// Whether the engine made the database's spill directory: a query spilled.
// Such a database is not reused but destroyed, and its directory, with
// anything left in it, with it.
bool spilled(duckdb::DuckDB& database) noexcept
{
    try {
        const auto& directory = duckdb::DBConfig::GetConfig(*database.instance).options.temporary_directory;
        std::error_code unknown;
        return !directory.empty() && std::filesystem::exists(directory, unknown);
    } catch (const std::exception&) {
        return true;
    }
}

// Whether the engine refuses every further query of the database: after an
// internal error of its own it takes the database for broken, whatever its
// catalogs still hold.
bool invalidated(duckdb::DuckDB& database) noexcept
{
    try {
        return duckdb::ValidChecker::IsInvalidated(*database.instance);
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

void session_database::keep_input_view(kept_view view)
{
    forget_input_view();
    auto contents = catalog_contents(*connection_);
    kept_view_ = std::move(view);
    kept_contents_ = std::move(contents);
}

void session_database::forget_input_view() noexcept
{
    kept_view_.reset();
    kept_contents_.clear();
}

void session_database::undo_on_reset(std::string statement)
{
    undo_statements_.push_back(std::move(statement));
}

void session_database::open_connection()
{
    // A bare connection with the engine's defaults: once the database is
    // configured its configuration is locked, and the engine refuses any setting but the search path
    // (a refused statement, with the errors the engine throws and catches
    // for it, cost most of a reset).
    connection_ = std::make_unique<duckdb::Connection>(*database_);
    // Rows kept in the scan's order are collected in the database's own
    // memory (see result_collector.hpp).
    connection_->context->config.get_result_collector = &collect_query_result;
}

bool session_database::reset() noexcept
{
    // A database whose logs leave memory is never reused: it is abandoned
    // when destroyed, and its connection may not be dropped here.
    if (!database_ || !replacements_ || configured_contents_.empty() || !destroyed_in_memory(*database_) ||
        spilled(*database_) || invalidated(*database_)) {
        return false;
    }
    try {
        forget_sources();
        // The query's connection goes with everything it holds: an open
        // transaction is rolled back, its temporary catalog, prepared
        // statements, variables and settings go with it.
        connection_.reset();
        open_connection();
        auto undo = std::move(undo_statements_);
        undo_statements_.clear();
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            if (connection_->Query(*it)->HasError()) {
                return false;
            }
        }
        // The query's blocks are all back by now: what the database keeps
        // for the next query is cut to what the memory available allows.
        memory_->restrict(current_kept_engine_memory_limits());
        return catalog_contents(*connection_) == (kept_view_ ? kept_contents_ : configured_contents_);
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: a query database could not be reset: %s", e.what());
        return false;
    }
}

std::vector<std::string> catalog_contents(duckdb::Connection& connection)
{
    // Every set a schema keeps entries in; a type that shares its set with
    // another (views with tables, table macros with table functions, macros
    // with scalar functions) is listed once.
    static constexpr duckdb::CatalogType kinds[] = {
        duckdb::CatalogType::TABLE_ENTRY,
        duckdb::CatalogType::INDEX_ENTRY,
        duckdb::CatalogType::TABLE_FUNCTION_ENTRY,
        duckdb::CatalogType::COPY_FUNCTION_ENTRY,
        duckdb::CatalogType::PRAGMA_FUNCTION_ENTRY,
        duckdb::CatalogType::SCALAR_FUNCTION_ENTRY,
        duckdb::CatalogType::AGGREGATE_FUNCTION_ENTRY,
        duckdb::CatalogType::SEQUENCE_ENTRY,
        duckdb::CatalogType::COLLATION_ENTRY,
        duckdb::CatalogType::TYPE_ENTRY,
    };
    std::vector<std::string> contents;
    auto& context = *connection.context;
    context.RunFunctionInTransaction([&] {
        for (const auto& attached : duckdb::DatabaseManager::Get(context).GetDatabases(context)) {
            if (attached->IsSystem()) {
                continue;
            }
            // The temporary catalog is the connection's own, made with it:
            // its schemas are new with every connection.
            const bool temporary = attached->IsTemporary();
            const std::string database = attached->GetName() + (temporary ? " (temporary)" : "");
            contents.push_back(database);
            // The committed entries only, and none the engine would make on
            // demand: nothing is uncommitted once the query's connection
            // has gone.
            const auto visit = [&](duckdb::SchemaCatalogEntry& schema) {
                const std::string prefix = database + "." + schema.name;
                contents.push_back(prefix + (temporary ? "" : "#" + std::to_string(schema.oid)));
                for (const auto kind : kinds) {
                    schema.Scan(kind, [&](duckdb::CatalogEntry& entry) {
                        // The engine's own entries, which it makes again on
                        // demand with new identities; no query makes one.
                        if (entry.internal) {
                            return;
                        }
                        contents.push_back(prefix + "." + entry.name + ":" +
                                           std::to_string(static_cast<int>(entry.type)) + "#" +
                                           std::to_string(entry.oid));
                    });
                }
            };
            auto& catalog = attached->GetCatalog();
            if (catalog.IsDuckCatalog()) {
                catalog.Cast<duckdb::DuckCatalog>().ScanSchemas(visit);
            } else {
                catalog.ScanSchemas(context, visit);
            }
        }
    });
    std::sort(contents.begin(), contents.end());
    return contents;
}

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
