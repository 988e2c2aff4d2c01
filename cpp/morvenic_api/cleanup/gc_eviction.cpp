/*
 * Clears one branch's keys from the redis cache in two passes: first the claim keys by exact name,
 * then whatever a pattern scan finds under the branch's log folder. Both passes add to one count,
 * which is the result. An exception on the way becomes a logged warning and a 0, so the result
 * alone does not tell a failure from an empty cache.
 */
#include "morvenic_api/cleanup/gc_eviction.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cache/redis_cache.hpp"

namespace morvenic_api {

namespace {

constexpr std::size_t unlink_chunk = 200;

bool has_pool(storage::redis_cache& cache)
{
    std::lock_guard lock(cache.mutex);
    return cache.pool != nullptr;
}

} // namespace

std::int64_t evict_claim_keys(const std::shared_ptr<storage::provider_base>& provider, const std::string& branch_id)
{
    try {
        auto& cache = storage::redis_cache_instance();
        if (!provider || !has_pool(cache) || branch_id.empty()) {
            return 0;
        }
        const auto options = provider->options();
        const auto url = provider->url();
        const auto given = options.find("original_url");
        // Without an "original_url" option both names are equal, and only one claim key is built
        // below.
        const auto original_url = given == options.end() ? url : given->second;

        std::vector<std::string> claim_keys{storage::next_base_key(original_url, branch_id)};
        if (url != original_url) {
            claim_keys.push_back(storage::next_base_key(url, branch_id));
        }
        std::int64_t evicted = storage::redis_cache_unlink(cache, claim_keys);

        // The location and the branch id are matched literally: a glob
        // character in either must not reach the keys of another dataset.
        const auto pattern = storage::redis_glob_escape(url + "_morvenic_log/" + branch_id + "/") + "*";
        const auto keys = storage::redis_cache_scan(cache, pattern);
        const std::span<const std::string> all(keys);
        // Unlinks in slices: 450 keys go as 200, 200 and 50. The min trims the last slice, since a
        // subspan past the end is undefined.
        for (std::size_t first = 0; first < keys.size(); first += unlink_chunk) {
            evicted +=
                storage::redis_cache_unlink(cache, all.subspan(first, std::min(unlink_chunk, keys.size() - first)));
        }
        if (evicted > 0) {
            base::log_info(base::logger_names::storage, "redis_cache: evicted {} keys for branch '{}' under '{}'",
                           evicted, branch_id, url);
        }
        return evicted;
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::root, "gc: redis eviction for branch '{}' failed: {}", branch_id,
                          e.what());
        // Keys unlinked before the exception stay deleted but are not counted.
        return 0;
    }
}

} // namespace morvenic_api
