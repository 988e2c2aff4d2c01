#pragma once

// Removing a branch's commit-log keys from the process's redis cache before
// and after a collection removes commit files, so that no process reuses a
// cached commit-base counter or a cached file that storage no longer holds.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/dispatch/provider_base.hpp"

namespace morvenic_api {

// Deletes the branch's claim keys ("mq:next_base:" + location + ":" +
// branch id, for the provider's original URL and its URL) and every key of
// its log folder under the provider's URL; the number of keys deleted, 0
// without a redis cache. Runs on the calling thread; never throws.
std::int64_t evict_claim_keys(const std::shared_ptr<storage::provider_base>& provider, const std::string& branch_id);

} // namespace morvenic_api
