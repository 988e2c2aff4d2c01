/*
 * Keeps the source openers in a map ordered by registration number, with the map and the counter
 * under one mutex. A caller can go from the newest opener to the oldest by starting at
 * end_number() and passing each number that below() returns back in, until it returns none.
 * Numbers only grow, so openers added meanwhile do not turn up in that walk.
 */
#include "sqx/executor/query_source_registry.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "base/assert.hpp"

namespace sqx {

query_source_registry& query_source_registry::instance()
{
    static query_source_registry registry;
    return registry;
}

std::int32_t query_source_registry::add(source_opener opener)
{
    auto stored = std::make_shared<const source_opener>(std::move(opener));
    std::lock_guard guard(mutex_);
    MORVENIC_ASSERT(next_number_ < std::numeric_limits<std::int32_t>::max(), "registration numbers exhausted");
    const auto number = next_number_++;
    sources_.emplace(number, std::move(stored));
    return number;
}

std::map<std::int32_t, query_source_registry::source_opener> query_source_registry::sources() const
{
    std::lock_guard guard(mutex_);
    std::map<std::int32_t, source_opener> copy;
    for (const auto& [number, opener] : sources_) {
        copy.emplace_hint(copy.end(), number, *opener);
    }
    return copy;
}

std::int32_t query_source_registry::end_number() const
{
    std::lock_guard guard(mutex_);
    return next_number_;
}

std::optional<std::pair<std::int32_t, query_source_registry::opener_ref>>
query_source_registry::below(std::int32_t number) const
{
    std::lock_guard guard(mutex_);
    // lower_bound finds the first number not below the argument, so its predecessor is the answer:
    // with 0, 1 and 2 stored, below(2) gives 1 and below(0) gives none.
    auto it = sources_.lower_bound(number);
    if (it == sources_.begin()) {
        return std::nullopt;
    }
    --it;
    return std::make_pair(it->first, it->second);
}

} // namespace sqx
