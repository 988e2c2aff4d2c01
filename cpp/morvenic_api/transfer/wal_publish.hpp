#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "morvenic/container/data_container.hpp"
#include "nd/values/array.hpp"

namespace morvenic_api {

inline constexpr const char* wal_flag_required =
    "publish_wal_insert requires the WAL flag; enable wal_read_enabled on this handle";
inline constexpr const char* wal_mixed_with_appends =
    "publish_wal_insert cannot be mixed with uncommitted appended rows on the same handle; commit or roll back "
    "the pending append first";

// Publishes one insert into the write-ahead log of the container's branch:
// one entry file "_morvenic_wal/<branch>/<seconds>_<writer>_<sequence>.wal"
// written as a single object through the container's storage writer, holding
// every column of `values` with at least one row, in name order, and
// `trailer` as the entry's message. Resolves to the entry's sequence number
// once the file is written.
//
// Runs on the main-queue thread (at once when the caller is that thread),
// and does nothing when the promise is cancelled before it starts. Fails,
// writing nothing, with morvenic::exception `wal_flag_required` when the
// container's WAL flag is off, `wal_mixed_with_appends` while it holds
// appended rows no commit has taken, or for a branch name that cannot name a
// folder; with the append's own error, writing nothing, for rows of a
// column that an append of them would refuse (so that every staged entry
// can be folded); with nd::invalid_operation for a scalar value; with the
// storage error when the write fails.
//
// The publishing handle does not show the published rows yet: the read
// overlay that would hold them is not built, so they become visible only
// once a fold has committed them.
async::promise<std::uint64_t> publish_wal_insert(std::shared_ptr<morvenic::data_container> container,
                                                 std::map<std::string, nd::array> values, std::string trailer);

} // namespace morvenic_api
