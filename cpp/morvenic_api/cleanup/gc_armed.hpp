#pragma once

#include <memory>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvenic_api {

// Whether the branch is armed for commit-file garbage collection: whether
// any commit of its newest snapshot holds a "gcArmed" operation. The walk
// runs on the main queue; a failed snapshot load is the answer's error, and
// a check cancelled before the snapshot arrived answers nothing.
async::promise<bool> is_gc_armed(std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<morvlog::branch> b);

} // namespace morvenic_api
