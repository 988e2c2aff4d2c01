#pragma once

#include <memory>
#include <vector>

namespace morvenic_api {

class dataset;

// Every writable dataset handle that `dataset::make` made and that is still
// alive, held by weak reference so that the list never keeps one alive.
// Reachable from any thread.
namespace live_datasets {

void add(const std::shared_ptr<dataset>& handle);

// The handles still alive, oldest first. When every other owner lets go
// meanwhile, the caller's shares are the last ones and releasing them runs
// the handle's deleter on the caller's thread.
std::vector<std::shared_ptr<dataset>> alive();

} // namespace live_datasets

} // namespace morvenic_api
