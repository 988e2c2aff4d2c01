/*
 * Registration and snapshot reads take the same mutex, so an opener added while a caller walks an
 * earlier snapshot appears only in the next one it takes.
 */
#include "sqx/query_source_registry.hpp"

#include <utility>

namespace sqx {

query_source_registry& query_source_registry::instance()
{
    static query_source_registry registry;
    return registry;
}

std::int32_t query_source_registry::add(source_opener opener)
{
    std::lock_guard guard(mutex_);
    const auto id = next_id_++;
    sources_.emplace(id, std::move(opener));
    return id;
}

std::map<std::int32_t, query_source_registry::source_opener> query_source_registry::sources() const
{
    std::lock_guard guard(mutex_);
    return sources_;
}

} // namespace sqx
