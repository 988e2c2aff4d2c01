#pragma once

#include <cstdint>

#include "query_engine/scan/scan_source.hpp"

namespace duckdb {
class DatabaseInstance;
}

namespace query_engine {

// The sources `morvenic_scan` may read in one engine database. A session
// registers each source behind its views and replacement scans before the
// query runs and unregisters it before the source dies; the bind accepts only
// the identity of a source registered for the database it runs in, so one
// query can never reach another session's data by naming an address.
void register_scan_source(const duckdb::DatabaseInstance& database, scan_source& source);
// Registers `source` under the identity `id` instead of its own.
void register_scan_source_as(const duckdb::DatabaseInstance& database, std::uint64_t id, scan_source& source);
void unregister_scan_source(const duckdb::DatabaseInstance& database, const scan_source& source);
// Drops every registration of the database (for a session that tears it down).
void unregister_scan_sources(const duckdb::DatabaseInstance& database);

// The source with identity `id` registered for `database`, or null.
scan_source* find_scan_source(const duckdb::DatabaseInstance& database, std::uint64_t id);

// The identity the table function takes for `source`.
std::uint64_t scan_source_id(const scan_source& source) noexcept;

// Registers on construction, unregisters on destruction.
class scan_source_registration {
public:
    scan_source_registration(const duckdb::DatabaseInstance& database, scan_source& source);
    // Under the identity `id` instead of the source's own.
    scan_source_registration(const duckdb::DatabaseInstance& database, std::uint64_t id, scan_source& source);
    ~scan_source_registration();
    scan_source_registration(const scan_source_registration&) = delete;
    scan_source_registration& operator=(const scan_source_registration&) = delete;

private:
    const duckdb::DatabaseInstance& database_;
    std::uint64_t id_;
};

} // namespace query_engine
