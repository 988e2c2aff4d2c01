/*
 * Reads a dataset's metadata keys and single values, calling `ds.metadata()` anew each time, so
 * nothing is cached between calls.
 */
#include "morvenic_api/dataset/metadata_access.hpp"

#include "nd/values/dict.hpp"

namespace morvenic_api {

std::vector<std::string> metadata_keys(const heimdall::dataset_view& ds)
{
    const auto keys = ds.metadata().keys();
    return {keys.begin(), keys.end()};
}

nd::array metadata_value(const heimdall::dataset_view& ds, const std::string& key)
{
    return ds.metadata().at(key);
}

} // namespace morvenic_api
