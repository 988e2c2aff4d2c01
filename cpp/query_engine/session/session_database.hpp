#pragma once

// A query's own engine database, made and configured before the query that
// uses it arrives. After its query it serves another only when `reset` can
// vouch that nothing of the first remains; otherwise it is destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "heimdall/dataset_view.hpp"

namespace duckdb {
class Connection;
class DuckDB;
} // namespace duckdb

namespace query_engine {

class engine_memory;
class scan_source;

// The source identity a kept input view reads (see
// `session_database::kept_view`); the identity of no other source.
inline constexpr std::uint64_t kept_view_source_id = 1;

// The dataset a table name of the query stands for; empty when none.
using table_resolver = absl::AnyInvocable<std::shared_ptr<heimdall::dataset_view>(const std::string&)>;

// What the database's replacement scan reads: the query's resolver (empty
// for a query that names one view itself, so that unknown names stay
// unknown) and the sources it made, which the database's registry holds.
struct replacement_scan_state {
    table_resolver resolver;
    std::map<std::string, std::shared_ptr<heimdall::dataset_view>> views;
    std::vector<std::unique_ptr<scan_source>> sources;
};

// A configured in-memory database (see session_configuration.hpp) with its
// one connection. Owned by one thread at a time; moved, never shared.
class session_database {
public:
    // Creates, configures and locks down a fresh database. Throws the
    // errors of `configure_session`.
    session_database();
    session_database(session_database&&) noexcept;
    session_database& operator=(session_database&&) noexcept;
    // Drops the registrations of the database's scan sources, then the
    // connection, the database and the sources, in that order.
    ~session_database();

    duckdb::DuckDB& database() const noexcept { return *database_; }
    duckdb::Connection& connection() const noexcept { return *connection_; }
    // The replacement scan's state; lives as long as the database.
    replacement_scan_state& replacements() const noexcept { return *replacements_; }
    // The memory the engine allocates through (see engine_memory.hpp).
    const engine_memory& memory() const noexcept { return *memory_; }
    // Unregisters and drops every source the replacement scan made, with
    // the views and the resolver behind them.
    void forget_sources() noexcept;

    // Records a statement that undoes a catalog change the session itself
    // made for its query (its input view, the schema of a dotted name);
    // `reset` runs these in reverse order.
    void undo_on_reset(std::string statement);

    // Makes the database ready for another query: drops the sources and the
    // connection (with the query's transaction, temporary objects, prepared
    // statements and connection settings), undoes the session's own changes
    // on a new connection, cuts the engine memory it keeps to the limits of
    // the memory available now, and then checks that every catalog holds exactly
    // what it held when the database was configured. False when anything
    // differs or fails: the database must then be destroyed, never reused.
    // Also false for a database a query spilled from: destroyed, it takes
    // its spill directory with it.
    // And false for one the engine took for broken after an internal error
    // of its own: it refuses every query there.
    bool reset() noexcept;

    // The input view a session may leave in place for the next query: the
    // view `name`, which reads the source registered under
    // `kept_view_source_id`, made for a source whose columns gave
    // `signature`. A later session whose input has the same name and
    // columns registers its own source under that id instead of making the
    // view again; `reset` then expects the catalogs to hold what they held
    // right after the view was made.
    struct kept_view {
        std::string name;
        std::string signature;
    };
    [[nodiscard]] const kept_view* kept_input_view() const noexcept { return kept_view_ ? &*kept_view_ : nullptr; }
    // Records the view just made on the connection, with the catalogs as
    // they now are. Throws what `catalog_contents` throws.
    void keep_input_view(kept_view view);
    // Forgets the kept view, once the session has dropped it.
    void forget_input_view() noexcept;

private:
    void release() noexcept;
    void open_connection();

    std::unique_ptr<replacement_scan_state> replacements_;
    // Outlives the database, whose allocator shares it.
    std::shared_ptr<engine_memory> memory_;
    std::unique_ptr<duckdb::DuckDB> database_;
    std::unique_ptr<duckdb::Connection> connection_;
    // What the catalogs held once configured (see `catalog_contents`).
    std::vector<std::string> configured_contents_;
    std::vector<std::string> undo_statements_;
    std::optional<kept_view> kept_view_;
    // What the catalogs hold with the kept view (see `keep_input_view`).
    std::vector<std::string> kept_contents_;
};

// Every attached database but the system one, with each of its schemas and
// each entry of those, with their identities, in a stable order: what a
// query could find in the catalogs. Runs in a transaction of `connection`.
std::vector<std::string> catalog_contents(duckdb::Connection& connection);

} // namespace query_engine
