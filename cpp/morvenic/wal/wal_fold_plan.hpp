#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "async/result.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "nd/values/array.hpp"

namespace morvlog {
struct snapshot;
}

namespace morvenic::impl {

class data_container_base;

// One staged entry a fold writes. Writer id and sequence come from the
// file's name, the rest from its decoded content.
struct fold_input_entry {
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t row_count = 0;
    std::map<std::string, nd::array> columns;
    std::string message;
    // The file and its bytes, kept until the entry's rows are known to fold,
    // so that an entry that cannot fold is set aside as a damaged one.
    std::string path;
    base::read_buffer stored;
};

// A staged entry whose bytes do not decode, with the reason and the bytes.
struct damaged_wal_file {
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    std::string path;
    std::string reason;
    base::read_buffer stored;
};

// What one fold does: set `damaged` aside, write `entries` (in (writer id,
// sequence) order), then remove `folded_paths` (one per entry) and
// `stale_paths` (files that earlier folds covered). All empty: nothing to do.
struct fold_plan {
    std::vector<fold_input_entry> entries;
    std::vector<std::string> folded_paths;
    std::vector<std::string> stale_paths;
    std::vector<damaged_wal_file> damaged;
};

// The pending files of a selection, and those set aside as stale.
struct fold_inputs {
    // Writer id ascending, then sequence ascending.
    std::shared_ptr<std::vector<wal_listing_item>> pending_files;
    // The same files per writer, each group ascending by sequence.
    std::map<std::uint32_t, std::vector<wal_listing_item>> pending_groups;
    // In listing order.
    std::vector<std::string> stale_paths;
};

// The text of an outcome's decode error.
std::string wal_decode_reason(const wal_decode_outcome& outcome);

// The plan of the joined outcomes (element k belongs to pending file k): per
// writer, the longest run of read files from its first pending one, where an
// entry that does not decode is taken out of the run into `damaged` and the
// run goes on after it. Decoded values and kept bytes are moved out of the
// outcomes.
fold_plan make_fold_plan(fold_inputs inputs, std::vector<wal_decode_outcome> outcomes);

// The outcome of reading one pending file: the entry or the decode error,
// each with the bytes, or neither (the read failed). Never fails; a cancelled read
// gives a cancelled promise.
async::promise<wal_decode_outcome> decode_staged_wal_file(async::result<base::read_buffer>&& read);

// Per writer, the highest sequence any committed fold of the snapshot took
// from it; empty without a snapshot.
std::map<std::uint32_t, std::uint64_t> folded_watermarks(const std::shared_ptr<morvlog::snapshot>& snapshot);
// Whether a committed fold covers the entry.
bool is_folded(const std::map<std::uint32_t, std::uint64_t>& watermarks, std::uint32_t writer_id,
               std::uint64_t sequence);

// The fold settings that steer the triggers, copied under the state lock.
struct fold_triggers {
    std::int64_t max_entries = 0;
    std::int64_t max_bytes = 0;
};

// The count threshold of the adaptive mode: the square-root batch size of
// the observed publish and refresh rates, clamped to the adaptive bounds.
// Reading the rates drops expired samples.
std::int64_t calibrated_fold_max_entries(data_container_base& container);
// The calibrated threshold in adaptive mode, else the count trigger.
std::int64_t effective_fold_max_entries(data_container_base& container);

// Whether a non-forced fold is due on the cached listing: prunes folded
// entries from the cache, counts the cached and the own unfolded entries
// once each and their listed bytes.
async::promise<bool> check_fold_due(const std::shared_ptr<data_container_base>& container,
                                    async::result<wal_listing>&& listing);

// The plan of a fresh listing: stale files set aside, pending ones grouped
// and, when due (always when forced), every pending file read and decoded
// at once. Not due: a plan of the stale paths alone.
async::promise<fold_plan> select_fold_inputs(const std::shared_ptr<data_container_base>& container,
                                             async::result<wal_listing>&& listing, bool force);

} // namespace morvenic::impl
