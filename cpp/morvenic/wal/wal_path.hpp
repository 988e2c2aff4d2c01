#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

class data_container_base;

inline constexpr std::string_view wal_root_directory = "_morvenic_wal";

// One entry this process published through a container and that is not yet
// known to be folded.
struct own_wal_entry {
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    // Rows of the first column in name order.
    std::uint64_t row_count = 0;
    // As published: what the fold appends.
    std::map<std::string, nd::array> columns;
    // As the read overlay keeps them (see wal_readable_form.hpp).
    std::map<std::string, nd::array> readable_columns;
};

// Where a container publishes into the write-ahead log: fixed once made.
struct wal_location {
    // "_morvenic_wal/<branch name>", no trailing "/".
    std::string directory;
    std::uint32_t writer_id = 0;
};

// The write-ahead-log state of one container, made on first use and kept
// for the container's life. It is reached under the container's state lock
// only: the functions below take the lock and hand out copies.
struct wal_state {
    wal_location location;
    std::vector<own_wal_entry> own_entries;

    // The listing cache: see `list_wal`.
    std::int64_t listing_ttl_ms = 0;
    bool listing_valid = false;
    std::int64_t listing_time_ns = 0;
    std::optional<std::string> listing_token;
    bool watermark_valid = false;
    std::uint64_t watermark_seconds = 0;
    std::map<wal_key, wal_listing_item> listing_cache;
    // Entries read and decoded by earlier overlay refreshes.
    std::map<wal_key, wal_entry> decoded_cache;

    // The read overlay: one row's value per (column id, overlay row).
    std::uint64_t overlay_rows = 0;
    std::map<std::uint32_t, std::map<std::uint32_t, nd::array>> overlay;
    // The entries whose rows the overlay holds, so that an entry that a
    // refresh read from its file is not added again when its own publish
    // records it afterwards.
    std::set<wal_key> overlay_entries;
    // Where each entry's rows lie in the overlay: (first offset, count).
    std::map<wal_key, std::pair<std::uint32_t, std::uint32_t>> overlay_spans;

    // Fold settings (not validated).
    std::int64_t fold_max_entries = 512;
    std::int64_t fold_max_bytes = 67108864;
    bool fold_adaptive = false;
    double fixed_cost_ms = 60.0;
    double holding_cost_per_entry_ms = 0.3;
    std::int64_t adaptive_min_entries = 64;
    std::int64_t adaptive_max_entries = 1024;
    // Rows one fold commit takes; below 1 means no bound.
    std::int64_t fold_rows_per_commit = 262144;
};

// The container's WAL location, made on the first call: the directory of the
// branch's name (read then and kept) and the process's writer id. Throws
// morvenic::exception, and makes nothing, for a branch name that cannot be a
// folder of its own under "_morvenic_wal" (see `wal_directory_for`).
wal_location wal_path(data_container_base& container);
// Keeps an entry the container published; the location is made as by
// `wal_path` when it is not yet.
void add_own_wal_entry(data_container_base& container, own_wal_entry entry);
// The entries kept so far, in the order they were added (copies).
std::vector<own_wal_entry> own_wal_entries(data_container_base& container);
// Forgets the listing cache and the decoded entries, so that the next
// listing is a full one (the WAL flag was set, or the branch changed).
void reset_wal_listing(data_container_base& container);
// The WAL read switch: sets the flag and forgets the cached listing and
// decoded entries, which were made under the other setting.
void switch_wal_reading(data_container_base& container, bool enabled);
// The state itself, made when missing, for a caller that holds the state
// lock and keeps the reference no longer than the lock.
wal_state& wal_state_locked(data_container_base& container);

// "_morvenic_wal/" and the branch name, "main" for an empty name. A name is
// a storage path segment here, so ".", "..", names holding "/" or "\" and
// names holding control bytes are refused with morvenic::exception before
// any path is formed.
std::string wal_directory_for(std::string_view branch_name);

// The writer id of this process: drawn once, on the first call, uniformly
// from 1 to 4294967294 with the calling thread's engine; never stored.
std::uint32_t process_wal_writer_id();

// The next sequence number of this process in `directory`: 0 for the first
// publish into it, then one more each call, distinct across threads.
std::uint64_t take_wal_sequence(const std::string& directory);

} // namespace morvenic::impl
