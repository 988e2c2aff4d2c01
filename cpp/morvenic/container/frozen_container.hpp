#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "heimdall/snapshot_origin.hpp"
#include "morvenic/column/column_batch_reads.hpp"
#include "morvenic/container/data_container_base.hpp"

namespace morvenic::impl {

// A query's snapshot of a container: a read-only container holding a copy
// of the live one's state as it was when the query started (see
// `data_container_base::freeze_for_query`). Nothing changes it once made: its
// columns, their datafiles and the rows still in memory are the ones of
// that moment, shared with the live container where they never change.
//
// The columns it hands out keep it alive (they share its ownership), so
// that a result holding any of them reads the snapshot for as long as it
// lives. While it lives its files stay out of the datafile clean-up of this
// process (`files_of_live_snapshots`).
class frozen_container final : public data_container_base, public heimdall::dataset_view {
public:
    // Copies the state of `live`, whose state lock the caller holds.
    static std::shared_ptr<frozen_container> freeze_locked(const data_container_base& live);

    frozen_container(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                     std::shared_ptr<morvlog::morvlog> log);
    ~frozen_container() override;

    std::shared_ptr<data_container_base> base_handle() override;
    // A snapshot makes no column of its own: morvenic::exception.
    std::shared_ptr<column_view> make_column(std::uint32_t id, const morvenic_core::type& column_type) override;
    // A snapshot is never refreshed.
    [[nodiscard]] bool accepts_snapshot() const override { return false; }
    // As the live container's state was when it was copied.
    [[nodiscard]] bool state_is_committed() const override { return committed_; }

    // --- heimdall::dataset_view
    std::shared_ptr<heimdall::schema_view> schema() const override { return schema_view(); }
    std::int64_t size() const override { return static_cast<std::int64_t>(row_count()); }
    // The location, with the version when the state was committed (see
    // `committed_version`). A query's pointer to the snapshot answers for its
    // own handle instead (`query_origin`).
    icm::json to_json() const override;
    std::int32_t columns_count() const override { return column_count(); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override;
    bool columns_share_rows() const override { return true; }
    std::vector<std::shared_ptr<heimdall::column_view>> column_views() const override;
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override;
    // The snapshot itself: a query over it reads the same state.
    std::shared_ptr<heimdall::dataset_view> query_snapshot() override;

    // The version identifier of the commit the state was copied at, when
    // every row and value of it was committed; nothing while it held
    // uncommitted changes (then no stored version shows its rows).
    [[nodiscard]] std::optional<std::string> committed_version() const;

    // The paths of the files its columns read: their datafiles, update
    // datafiles and the files the operations of its commit snapshot name.
    [[nodiscard]] std::vector<std::string> held_files() const;

private:
    // Set once, while the state is copied, under the state lock.
    bool committed_ = false;

    // A column handed out: it shares the snapshot's ownership.
    [[nodiscard]] std::shared_ptr<heimdall::column_view> handed_out(const std::shared_ptr<column_view>& column) const;
};

// What one query took a container's snapshot for: the dataset handle it ran
// on (a writable or a read-only dataset over the container). Several
// queries may share the snapshot; each has its own origin, owned by its
// pointer to the snapshot (`heimdall::with_origin`), which keeps both the
// snapshot and the handle alive: a handle opened for one query goes before
// its result.
class query_origin final : public heimdall::snapshot_origin {
public:
    query_origin(std::shared_ptr<frozen_container> snapshot, std::shared_ptr<heimdall::dataset_view> handle) noexcept
        : snapshot_(std::move(snapshot))
        , handle_(std::move(handle))
    {
    }

    [[nodiscard]] const std::shared_ptr<frozen_container>& snapshot() const noexcept { return snapshot_; }
    [[nodiscard]] const std::shared_ptr<heimdall::dataset_view>& handle() const noexcept { return handle_; }
    // The handle's description, naming the snapshot's version when its state
    // was committed: it reopens the rows the query read, not those of a later
    // head. Without a committed version the handle's own description stands.
    [[nodiscard]] icm::json to_json() const override;

private:
    std::shared_ptr<frozen_container> snapshot_;
    std::shared_ptr<heimdall::dataset_view> handle_;
};

// The query origin a view pointer carries (a query's pointer to its
// source's snapshot), or null for any other pointer.
[[nodiscard]] const query_origin* query_origin_of(const std::shared_ptr<const heimdall::dataset_view>& view) noexcept;

// `snapshot` as the query of `origin` reads it: a pointer owning a
// `query_origin` when it is a container's snapshot, else `snapshot` itself.
std::shared_ptr<heimdall::dataset_view> snapshot_for(std::shared_ptr<heimdall::dataset_view> snapshot,
                                                     std::shared_ptr<heimdall::dataset_view> origin);

// The files that the query snapshots alive in this process read, by path
// below their dataset's root: the clean-up of unreferenced datafiles keeps
// them.
[[nodiscard]] std::vector<std::string> files_of_live_snapshots();

} // namespace morvenic::impl
