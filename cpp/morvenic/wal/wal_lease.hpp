#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "nd/files/serialize.hpp"

namespace morvenic::impl {

class data_container_base;

// Lifetime of a fold lease from its acquisition; there is no renewal.
inline constexpr std::int64_t fold_lease_duration_ms = 30000;
// A rebuild marker younger than this stops non-forced folds and fold GC.
inline constexpr std::int64_t rebuild_marker_freshness_ms = 30000;
inline constexpr std::string_view fold_lease_name = ".fold.lease";
inline constexpr std::string_view rebuild_marker_name = ".rebuild";

// The content of both files: the writer id, ":", milliseconds (decimal).
nd::byte_vector fold_lease_body(std::uint32_t writer_id, std::int64_t milliseconds);
// The signed decimal number at the start of the text after the first ":";
// digits alone, text after them ignored; none without ":" or digits, or on
// overflow.
std::optional<std::int64_t> wal_marker_timestamp(std::string_view content);
// Wall-clock milliseconds since the epoch.
std::int64_t unix_ms_now();

// The lease and the marker live in the container's WAL directory, on its
// dataset storage. None of these fails: storage errors answer false (or are
// ignored), as each one says. The container must outlive the promises.

// Whether the lease exists and its expiry lies after now.
async::promise<bool> fold_lease_held(const std::shared_ptr<data_container_base>& container);
// Checks the lease up to attempts + 1 times, one second apart, while it is
// held; a lease still held at the end is no error.
async::promise<void> wait_for_fold_lease(const std::shared_ptr<data_container_base>& container, std::int32_t attempts);
// Whether the caller may fold. Forced: overwrites the lease, true whatever
// the write gave. Otherwise a create-only write: true when it made the file;
// false while another writer's lease is valid; an expired or malformed lease
// is removed and the answer is still false (the next attempt may take it).
// A create-only write failing for another reason answers true.
async::promise<bool> acquire_fold_lease(const std::shared_ptr<data_container_base>& container, bool force);
// Removes the lease; the removal's outcome is ignored.
async::promise<void> release_fold_lease(const std::shared_ptr<data_container_base>& container);

std::string rebuild_marker_path(data_container_base& container);
// Whether the marker exists and was written less than 30 s ago (a marker
// from the future counts as fresh).
async::promise<bool> rebuild_marker_fresh(const std::shared_ptr<data_container_base>& container);
async::promise<void> write_rebuild_marker(const std::shared_ptr<data_container_base>& container);
async::promise<void> remove_rebuild_marker(const std::shared_ptr<data_container_base>& container);

} // namespace morvenic::impl
