#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "async/result.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvlog/commit/transaction.hpp"

namespace morvenic::impl {

// The light-compaction step over the run a commit log hands over: a null
// transaction when there is nothing to compact. It holds only the log, is
// copyable, and each call builds its own compactor.
morvlog::compactor make_light_compactor(std::shared_ptr<morvlog::morvlog> log);

// After the commit of a compacted transaction: a failed commit is handed on
// as it is; otherwise the branch's cached head state is let go and the
// container refreshed, settling on the main queue. Holds the container until
// it settles.
async::promise<void> refresh_after_compaction(std::shared_ptr<data_container_base> container,
                                              async::result<std::string> committed);

} // namespace morvenic::impl
