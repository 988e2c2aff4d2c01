#include "query_engine/scan/scan_source_registry.hpp"

#include <mutex>
#include <unordered_map>

#include "base/fork_safe_mutex.hpp"

namespace query_engine {

namespace {

// Registrations by database. Reached only through `with`, which
// holds the lock for the whole access. Every query's scans take it, so a
// fork may catch another thread holding it; the child still queries.
class registry {
public:
    template <typename F>
    auto with(F&& f)
    {
        std::lock_guard lock(mutex_);
        return f(sources_);
    }

private:
    using map_type =
        std::unordered_map<const duckdb::DatabaseInstance*, std::unordered_map<std::uint64_t, scan_source*>>;

    base::fork_safe_mutex mutex_;
    map_type sources_;
};

registry& the_registry()
{
    static registry* r = new registry(); // never destroyed: sessions may end during exit
    return *r;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const registry_made_at_load = &the_registry();

} // namespace

std::uint64_t scan_source_id(const scan_source& source) noexcept
{
    return reinterpret_cast<std::uintptr_t>(&source);
}

void register_scan_source(const duckdb::DatabaseInstance& database, scan_source& source)
{
    the_registry().with([&](auto& sources) { sources[&database][scan_source_id(source)] = &source; });
}

void register_scan_source_as(const duckdb::DatabaseInstance& database, std::uint64_t id, scan_source& source)
{
    the_registry().with([&](auto& sources) { sources[&database][id] = &source; });
}

namespace {

void unregister_id(const duckdb::DatabaseInstance& database, std::uint64_t id)
{
    the_registry().with([&](auto& sources) {
        auto found = sources.find(&database);
        if (found == sources.end()) {
            return;
        }
        found->second.erase(id);
        if (found->second.empty()) {
            sources.erase(found);
        }
    });
}

} // namespace

void unregister_scan_source(const duckdb::DatabaseInstance& database, const scan_source& source)
{
    unregister_id(database, scan_source_id(source));
}

void unregister_scan_sources(const duckdb::DatabaseInstance& database)
{
    the_registry().with([&](auto& sources) { sources.erase(&database); });
}

scan_source* find_scan_source(const duckdb::DatabaseInstance& database, std::uint64_t id)
{
    return the_registry().with([&](auto& sources) -> scan_source* {
        auto found = sources.find(&database);
        if (found == sources.end()) {
            return nullptr;
        }
        // The id is looked up, never dereferenced: only a registered source
        // is handed out.
        auto source = found->second.find(id);
        if (source != found->second.end()) {
            return source->second;
        }
        return nullptr;
    });
}

scan_source_registration::scan_source_registration(const duckdb::DatabaseInstance& database, scan_source& source)
    : scan_source_registration(database, scan_source_id(source), source)
{
}

scan_source_registration::scan_source_registration(const duckdb::DatabaseInstance& database, std::uint64_t id,
                                                   scan_source& source)
    : database_(database)
    , id_(id)
{
    register_scan_source_as(database_, id_, source);
}

scan_source_registration::~scan_source_registration()
{
    unregister_id(database_, id_);
}

} // namespace query_engine
