#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morvenic/container/row_id_index.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"

// The pieces of a branch's heavy compaction that do not touch a container.
namespace morvenic::impl {

// The commits a heavy compaction rewrites, oldest first: the newest commits
// of the snapshot up to, not including, the newest one that holds a heavy
// marker, a heavy remap or a schema change.
std::vector<std::shared_ptr<const morvlog::commit>> heavy_compaction_tail(const morvlog::snapshot& snapshot);

// The old-to-new row-id runs of copying the live rows of `runs`, in row
// order, to offsets 0, 1, ... of `new_segment`; sorted by old row id.
std::vector<heavy_remap_entry> remap_of_runs(std::span<const row_id_run> runs, std::uint32_t new_segment);

// "Heavy compaction (range {oldest}..{newest})".
std::string heavy_commit_message(std::uint32_t oldest, std::uint32_t newest);

} // namespace morvenic::impl
