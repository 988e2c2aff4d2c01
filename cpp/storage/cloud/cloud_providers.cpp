#include "storage/cloud/cloud_providers.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "storage/cloud/http_reader.hpp"

namespace storage {

namespace {

struct constructors_slot {
    // The HTTP reader needs nothing beyond this component, so it is present
    // from the start.
    constructors_slot() { constructors.http_reader = make_http_reader; }

    // Every open of a cloud or HTTP dataset copies the constructors under it,
    // so a fork may catch another thread holding it.
    base::fork_safe_mutex mutex;
    cloud_provider_constructors constructors;
};

constructors_slot& slot()
{
    // Never destroyed: providers are made on worker threads that outlive exit.
    static auto* instance = new constructors_slot;
    return *instance;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const constructors_made_at_load = &slot();

} // namespace

void set_cloud_provider_constructors(cloud_provider_constructors constructors)
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // The replaced constructors go with `constructors`, after the lock.
    std::swap(s.constructors, constructors);
}

cloud_provider_constructors cloud_providers()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.constructors;
}

std::string s3_bucket_region(const std::string& bucket, const credentials_map& settings)
{
    if (const auto lookup = cloud_providers().s3_bucket_region) {
        return lookup(bucket, settings);
    }
    const char* region = std::getenv("AWS_DEFAULT_REGION");
    return region != nullptr && *region != '\0' ? std::string(region) : std::string("us-east-1");
}

} // namespace storage
