#include "query_engine/session/session_settings.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/setting_info.hpp"
#include "duckdb/parser/parsed_data/create_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/multi_statement.hpp"
#include "duckdb/parser/statement/prepare_statement.hpp"
#include "duckdb/storage/buffer/buffer_pool.hpp"
#include "query_engine/session/engine_budget.hpp"
#include "query_engine/session/engine_errors.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/messages.hpp"

namespace query_engine {

namespace {

// Sorted, for the lookup. Everything here works on its arguments, the
// query's own database or the datasets the query names. The built-in views,
// made and bound on first use, call only these.
constexpr std::array<std::string_view, 28> allowed_functions{
    "duckdb_columns",
    "duckdb_constraints",
    "duckdb_databases",
    "duckdb_dependencies",
    "duckdb_functions",
    "duckdb_indexes",
    "duckdb_keywords",
    "duckdb_log_contexts",
    "duckdb_logs",
    "duckdb_prepared_statements",
    "duckdb_schemas",
    "duckdb_sequences",
    "duckdb_settings",
    "duckdb_tables",
    "duckdb_types",
    "duckdb_views",
    "generate_series",
    "json_each",
    "json_tree",
    "morvenic_scan",
    "pragma_collations",
    "pragma_show",
    "pragma_table_info",
    "pragma_version",
    "range",
    "repeat",
    "repeat_row",
    "unnest",
};

static_assert(std::is_sorted(allowed_functions.begin(), allowed_functions.end()));

bool allowed(std::string_view name)
{
    return std::binary_search(allowed_functions.begin(), allowed_functions.end(), name);
}

[[noreturn]] void refuse(const std::string& kind)
{
    throw std::runtime_error("morvenic pg dialect query failed: " + kind + " statements are not allowed");
}

void check_statement(const duckdb::SQLStatement& statement)
{
    using duckdb::StatementType;
    switch (statement.type) {
    case StatementType::SELECT_STATEMENT:
    case StatementType::INSERT_STATEMENT:
    case StatementType::UPDATE_STATEMENT:
    case StatementType::DELETE_STATEMENT:
    case StatementType::MERGE_INTO_STATEMENT:
    case StatementType::ALTER_STATEMENT:
    case StatementType::TRANSACTION_STATEMENT:
    case StatementType::ANALYZE_STATEMENT:
    case StatementType::EXECUTE_STATEMENT:
    // A table function called is one the catalog still holds.
    case StatementType::CALL_STATEMENT: return;
    case StatementType::CREATE_STATEMENT: {
        const auto& info = statement.Cast<duckdb::CreateStatement>().info;
        if (info && info->type == duckdb::CatalogType::SECRET_ENTRY) {
            refuse("CREATE SECRET");
        }
        return;
    }
    case StatementType::DROP_STATEMENT: {
        const auto& info = statement.Cast<duckdb::DropStatement>().info;
        if (info && info->type == duckdb::CatalogType::SECRET_ENTRY) {
            refuse("DROP SECRET");
        }
        return;
    }
    case StatementType::EXPLAIN_STATEMENT:
        if (const auto& inner = statement.Cast<duckdb::ExplainStatement>().stmt) {
            check_statement(*inner);
        }
        return;
    case StatementType::PREPARE_STATEMENT:
        if (const auto& inner = statement.Cast<duckdb::PrepareStatement>().statement) {
            check_statement(*inner);
        }
        return;
    case StatementType::MULTI_STATEMENT:
        for (const auto& inner : statement.Cast<duckdb::MultiStatement>().statements) {
            if (inner) {
                check_statement(*inner);
            }
        }
        return;
    case StatementType::SET_STATEMENT:
        // Also RESET, USE, SET VARIABLE and PRAGMA with a value.
        refuse("SET");
    case StatementType::LOAD_STATEMENT: refuse("INSTALL and LOAD");
    default:
        // PRAGMA, ATTACH, DETACH, COPY, EXPORT, VACUUM, extension and
        // plan statements.
        refuse(duckdb::StatementTypeToString(statement.type));
    }
}

} // namespace

std::unique_ptr<duckdb::DBConfig> make_session_config()
{
    auto config = std::make_unique<duckdb::DBConfig>();
    auto& options = config->options;
    // Every engine thread is counted as external: the engine starts none of
    // its own, and plans its parallel work for as many threads as the
    // budget holds; the query's worker and its borrowed helpers run it
    // (see "query_engine/engine_threads.hpp").
    const auto threads = static_cast<duckdb::idx_t>(engine_threads().limit());
    options.maximum_threads = threads;
    options.external_threads = threads;
    // One pool for every database, bounded by what the process may use;
    // what a query cannot hold in it spills to a directory of the
    // database's own (see "query_engine/engine_budget.hpp").
    config->buffer_pool = engine_buffer_pool();
    options.maximum_memory = config->buffer_pool->GetMaxMemory();
    // Without a directory to spill to (no usable temporary directory), the
    // database runs in its pool alone: only a query that would spill fails,
    // for memory, instead of every query failing here.
    try {
        options.temporary_directory = next_engine_spill_directory();
        options.use_temporary_directory = true;
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: the engine will not spill: %s", e.what());
        options.use_temporary_directory = false;
        options.temporary_directory.clear();
    }
    options.enable_external_access = false;
    options.autoinstall_known_extensions = false;
    options.autoload_known_extensions = false;
    return config;
}

void lock_down_session(duckdb::Connection& connection)
{
    // Cosmetic: a failure leaves the engine's default. The engine starts no
    // worker thread of its own: every thread is counted as external, and a
    // query runs on the thread that sends it and the helpers it borrows.
    connection.Query("SET enable_progress_bar = false");
    // The sandbox, in this order: the lock comes last, since it refuses
    // every later SET of a global option.
    for (const char* statement : {"SET autoinstall_known_extensions = false", "SET autoload_known_extensions = false",
                                  "SET enable_external_access = false", "SET lock_configuration = true"}) {
        auto result = connection.Query(statement);
        throw_if_engine_failed("morvenic pg dialect: failed to lock down the session: ", *result);
    }
}

void store_setting_values(duckdb::DuckDB& database)
{
    auto& config = duckdb::DBConfig::GetConfig(*database.instance);
    auto& values = config.options.set_variables;
    const auto count = duckdb::DBConfig::GetOptionCount();
    for (duckdb::idx_t i = 0; i < count; ++i) {
        const auto option = duckdb::DBConfig::GetOptionByIndex(i);
        // A setting with a reader of its own is read through it, never
        // through the stored values.
        if (!option || option->get_setting != nullptr || option->default_value == nullptr ||
            values.find(option->name) != values.end()) {
            continue;
        }
        duckdb::Value value;
        if (config.TryGetCurrentSetting(option->name, value)) {
            values.emplace(option->name, std::move(value));
        }
    }
}

std::span<const std::string_view> allowed_table_functions() noexcept
{
    return allowed_functions;
}

void restrict_table_functions(duckdb::Connection& connection)
{
    auto& context = *connection.context;
    auto& catalog = duckdb::Catalog::GetSystemCatalog(context);
    connection.BeginTransaction();
    try {
        struct entry_name {
            duckdb::CatalogType type;
            std::string schema;
            std::string name;
        };
        std::vector<std::reference_wrapper<duckdb::SchemaCatalogEntry>> schemas;
        catalog.ScanSchemas(context, [&](duckdb::SchemaCatalogEntry& schema) { schemas.emplace_back(schema); });
        // The table functions' set also holds the table macros.
        std::vector<entry_name> refused;
        for (duckdb::SchemaCatalogEntry& schema : schemas) {
            schema.Scan(context, duckdb::CatalogType::TABLE_FUNCTION_ENTRY, [&](duckdb::CatalogEntry& entry) {
                if (!allowed(entry.name)) {
                    refused.push_back({entry.type, schema.name, entry.name});
                }
            });
        }
        for (const auto& [type, schema, name] : refused) {
            duckdb::DropInfo info;
            info.type = type;
            info.catalog = SYSTEM_CATALOG;
            info.schema = schema;
            info.name = name;
            info.if_not_found = duckdb::OnEntryNotFound::RETURN_NULL;
            info.allow_drop_internal = true;
            catalog.DropEntry(context, info);
        }
        connection.Commit();
    } catch (...) {
        connection.Rollback();
        throw;
    }
}

duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> refuse_session_changes(duckdb::Connection& connection,
                                                                                const std::string& sql)
{
    duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
    try {
        statements = connection.ExtractStatements(sql);
    } catch (const duckdb::Exception& e) {
        throw_engine_error("morvenic pg dialect query failed: ", duckdb::ErrorData(e));
    }
    for (const auto& statement : statements) {
        check_statement(*statement);
    }
    return statements;
}

} // namespace query_engine
