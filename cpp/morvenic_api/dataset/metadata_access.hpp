#pragma once

#include <string>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "nd/values/array.hpp"

namespace morvenic_api {

// The reads behind a dataset's `metadata` object. Each takes the dataset's
// metadata dictionary afresh (a snapshot at the call), so a value set later
// is seen by the next call.

// The keys, in the dictionary's key order.
std::vector<std::string> metadata_keys(const heimdall::dataset_view& ds);
// The value stored under `key`; the dictionary's missing-key error
// ("Key not found") when there is none.
nd::array metadata_value(const heimdall::dataset_view& ds, const std::string& key);

} // namespace morvenic_api
