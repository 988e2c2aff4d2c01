#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace morvlog {
struct snapshot;
}

namespace morvenic::impl {

class data_container_base;

// The read overlay shows a handle's staged WAL rows after its committed
// rows, as one run of the reserved overlay segment at the end of the row-id
// index; overlay row k has the row id overlay_segment << 32 | k. Its values
// live in the container's WAL state. Everything here reaches the overlay
// under the container's state lock.

// One per outcome of a refresh: (writer id, sequence, fresh), fresh when the
// outcome came from reading the entry's file in this refresh.
using wal_outcome_key = std::tuple<std::uint32_t, std::uint64_t, bool>;

// Takes the refresh's joined outcomes and, in one hold of the state lock,
// offers the refresh's loaded snapshot (as accept_and_rebuild does) and
// replaces the overlay, so that a reader sees the state before the refresh
// or the one after, never the committed rows alone. It refuses the outcomes
// when one does not decode (after one error-level log line), forgets
// unreadable entries in both caches, keeps freshly decoded ones, and
// installs the rows of the decoded entries that the held snapshot leaves
// unfolded, in order (each entry takes its header's row count of overlay
// rows). Whatever fails leaves no overlay. Takes the state lock.
void install_wal_overlay(data_container_base& container, std::shared_ptr<morvlog::snapshot> loaded,
                         std::vector<wal_decode_outcome> outcomes, const std::vector<wal_outcome_key>& keys);

// Appends the rows of an entry just published through this handle after the
// overlay's rows, without a refresh; the columns are in the form the overlay
// keeps (see wal_readable_form.hpp). Takes the state lock.
void apply_wal_entry_to_overlay(data_container_base& container, const std::map<std::string, nd::array>& columns);

// Keeps an entry just published through this handle and appends its rows to
// the overlay, in one hold of the state lock, so that a refresh running at
// the same time either sees the entry among the handle's own or leaves it
// in the overlay after its own rows.
void record_published_wal_entry(data_container_base& container, own_wal_entry entry);

// The WAL step of a refresh: lists the WAL, then loads the snapshot, prunes
// the entries that the snapshot the container will hold has folded from the
// own entries and both caches, reads the pending entries not held in memory
// or in the decoded cache, and then installs the snapshot and the overlay
// together (see install_wal_overlay). An entry whose file is gone and that
// the snapshot has not folded makes it load the snapshot again first. The
// overlay in place stays readable until then. When a step before the
// installation fails, the snapshot, once loaded, is offered and the overlay
// dropped in one hold of the lock, and the refresh fails. The container
// must outlive the promise.
async::promise<void> refresh_wal_overlay(const std::shared_ptr<data_container_base>& container);

// The staged value brought into the column's dtype where a plain cast can
// do it; otherwise, or when the cast fails, unchanged. The caller holds the
// state lock.
nd::array coerce_wal_value(data_container_base& container, std::uint32_t column_id, nd::array value);

// Removes the overlay's run from the row-id index when it has one, and
// forgets the overlay's rows and values. The caller holds the state lock.
void drop_wal_overlay_locked(data_container_base& container);
// The same, taking the lock.
void drop_wal_overlay(data_container_base& container);

// The container's rows before the overlay's. The caller holds the state
// lock.
[[nodiscard]] std::uint64_t rows_before_overlay_locked(const data_container_base& container);

// Takes the overlay's run out of the row-id index for one hold of the state
// lock, so that the stored rows' runs change as if it were not there, and
// puts it back last when it ends, less the rows of the entries retired
// meanwhile. The caller holds the state lock for the guard's whole life.
class overlay_run_set_aside {
public:
    explicit overlay_run_set_aside(data_container_base& container);
    ~overlay_run_set_aside();
    overlay_run_set_aside(const overlay_run_set_aside&) = delete;
    overlay_run_set_aside& operator=(const overlay_run_set_aside&) = delete;

    // The entry's rows leave the overlay (they have just arrived as stored
    // rows), and a later record of its publish adds them no more.
    void retire(const wal_key& entry);

private:
    data_container_base& container_;
    std::optional<row_id_run> run_;
};

// Overlay rows for column reads; the caller holds the state lock. A row the
// overlay holds no value of reads as the type's value of a row without
// data; values are decoded as stored values are.
[[nodiscard]] bool serves_overlay_row(const data_container_base& container, std::uint32_t segment);
async::promise<nd::array> read_overlay_row(const std::shared_ptr<data_container_base>& owner, std::uint32_t column_id,
                                           const morvenic_core::type& column_type, std::uint32_t offset,
                                           read_kind kind);
async::promise<nd::array> read_overlay_rows(const std::shared_ptr<data_container_base>& owner, std::uint32_t column_id,
                                            const morvenic_core::type& column_type, std::uint32_t begin,
                                            std::uint32_t end, read_kind kind);

} // namespace morvenic::impl
