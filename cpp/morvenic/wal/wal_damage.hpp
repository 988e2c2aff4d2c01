#pragma once

// Write-ahead-log entries whose bytes do not decode. Such an entry is
// refused, never folded nor shown: its rows are reported as lost (a warning
// in the log and an integrity issue of the container), it is set aside under
// another name by the next fold, and the entries after it go on as usual.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/wal/wal_fold_plan.hpp"

namespace morvenic::impl {

class data_container_base;

// The name a damaged entry is set aside under: its path and ".damaged",
// which no WAL listing takes for an entry.
std::string damaged_wal_path(std::string_view path);

// Adds the integrity issue "damaged_wal_entry" (an error: "WAL entry
// {sequence} of writer {writer id, 8 hex digits} is damaged; its rows are
// left out", the decode error as details) and logs its message and the
// reason as a warning, both once per entry and container.
void report_damaged_wal_entry(data_container_base& container, std::uint32_t writer_id, std::uint64_t sequence,
                              std::string_view reason);

// Reports each entry, then writes its bytes under `damaged_wal_path` and
// removes the original. A failed write fails the promise before the
// original is removed, so that the fold stops before it commits anything
// and the next one tries again.
async::promise<void> set_aside_damaged_wal_entries(const std::shared_ptr<data_container_base>& container,
                                                   std::vector<damaged_wal_file> damaged);

} // namespace morvenic::impl
