#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The version text of the raw snapshot a load yields: the name of its last
// commit. The merge of branches names the merged version with it. A failed
// load fails it with the load's error.
async::promise<std::string> raw_snapshot_version(async::promise<std::shared_ptr<raw_snapshot>> loading);

} // namespace morvlog::impl
