#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

// Maps a row id of the state a transaction was built against to its id in
// the state the transaction follows; 0 when the row has no place there.
using row_id_mapping = std::function<std::uint64_t(std::uint64_t)>;

// Builds the mapping from the commits of the snapshot the transaction will
// follow. Rows keep their ids unless a heavy remap moved them, a heavy
// compaction dropped them, a commit of the snapshot deleted them (0) or a
// light compaction renumbered their segment (the compacted id at the same
// position). Ids of segments the snapshot knows nothing about pass through.
// The mapping is a copyable function value that keeps the snapshot alive and
// may be called from any thread.
row_id_mapping build_row_id_mapping(const std::shared_ptr<morvlog::snapshot>& snapshot);

} // namespace morvenic::impl
