#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "heimdall/dataset.hpp"
#include "morvenic/column/column_batch_reads.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/operations/operation_bases.hpp"

namespace morvenic {

// The writable container of a branch head. It records every change as an
// operation, applied at once and committed by create_transaction.
//
// Appends, updates, deletes, schema changes and commits may come from any
// thread: each change takes the container's state lock for the change only
// (the public members take it; the `_locked` ones run under it), and the
// steps that finish them after asynchronous work take it again, or are
// posted to it when they may run where it is held.
class data_container final : public impl::data_container_base, public heimdall::dataset {
public:
    using row_values = heimdall::dataset::row_values;

    data_container(std::shared_ptr<morvlog::branch> branch, std::shared_ptr<morvlog::morvlog> log);
    ~data_container() override;

    // Makes the container of the branch head and brings it up to date; the
    // integrity report, when not empty, is logged once.
    static async::promise<std::shared_ptr<data_container>> create(std::shared_ptr<morvlog::branch> branch,
                                                                  std::shared_ptr<morvlog::morvlog> log);
    // The same for a branch that no file was ever stored in, of a store its
    // caller has just made and alone writes to: brought up to date with
    // `refresh_as_new_branch`.
    static async::promise<std::shared_ptr<data_container>> create_on_new_branch(std::shared_ptr<morvlog::branch> branch,
                                                                                std::shared_ptr<morvlog::morvlog> log);

    // --- data_container_base
    std::shared_ptr<impl::data_container_base> base_handle() override;
    std::shared_ptr<column_view> make_column(std::uint32_t id, const morvenic_core::type& column_type) override;
    // The caller holds the state lock.
    [[nodiscard]] bool accepts_snapshot() const override;

    // --- heimdall::dataset_view
    std::shared_ptr<heimdall::schema_view> schema() const override { return schema_view(); }
    std::int64_t size() const override { return static_cast<std::int64_t>(row_count()); }
    icm::json to_json() const override { return location_json(); }
    std::int32_t columns_count() const override { return column_count(); }
    // Every column's length is the container's row count.
    bool columns_share_rows() const override { return true; }
    // The writable column at the position; heimdall::column_does_not_exist
    // for a read-only one.
    std::shared_ptr<heimdall::column> get_column(std::int32_t index) const override;
    // The columns of one state, each checked as get_column checks it.
    std::vector<std::shared_ptr<heimdall::column_view>> column_views() const override;
    // Every column's rows of a range from one state, requested together.
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override;
    // The state as it is now (`freeze_for_query`).
    std::shared_ptr<heimdall::dataset_view> query_snapshot() override { return freeze_for_query(); }

    // --- heimdall::dataset
    async::promise<void> append_row(row_values row) override;
    async::promise<void> append_rows(row_values rows) override;
    // One column's rows converted as append_rows converts them, with its
    // refusals (the column's errors, text of a dict column checked as JSON),
    // and appended nowhere: rows kept elsewhere for a later append are
    // checked with it first.
    // With `link_staging`, linked data that the conversion stores goes there.
    async::promise<nd::array> converted_column_rows(const std::string& name, nd::array rows,
                                                    std::shared_ptr<storage::writer> link_staging = nullptr);
    // The refusals of append_rows for the columns given: a name of no column,
    // values of a serial column, a missing column without a default, and
    // columns of unequal rows.
    void check_append_columns(const row_values& rows);
    // Appends a staged entry's rows as append_rows does, for the fold: the
    // read overlay may be installed, and the entry's rows leave it in the
    // hold of the state lock in which these rows arrive, so that a reader
    // sees them staged or stored, never neither and never both.
    async::promise<void> fold_staged_rows(row_values rows, impl::wal_key entry);
    async::promise<void> update_row(std::int64_t row, std::string column_name, nd::array value) override;
    async::promise<void> update_rows(std::int64_t first, std::int64_t last, std::string column_name,
                                     nd::array values) override;
    async::promise<void> update_row(std::int64_t row, row_values values) override;
    async::promise<void> update_rows(std::int64_t first, std::int64_t last, row_values values) override;
    void delete_row(std::int64_t row) override;
    void delete_rows(std::vector<std::int64_t> rows) override;
    void delete_rows(std::int64_t first, std::int64_t last) override;

    // --- schema changes
    void create_column(const std::string& name, const morvenic_core::type& column_type,
                       std::optional<nd::array> default_value = std::nullopt);
    void drop_column(std::uint32_t id);
    void rename_column(std::uint32_t id, const std::string& name);

    // Gives the dataset its credentials key: a second key is refused with
    // creds_key_already_assigned; then the key is resolved through the
    // platform (the base form) and, once it is, recorded for the next
    // commit, so that every later opening of the branch resolves it again.
    using impl::data_container_base::set_creds_key;
    async::promise<void> set_creds_key(const std::string& key, std::optional<std::string> token);

    // Applies an operation made by the container or one of its columns and
    // appends it to the pending operations; an operation whose application
    // throws is discarded.
    void record(std::unique_ptr<impl::data_container_operation> op);
    void record_locked(std::unique_ptr<impl::data_container_operation> op);

    [[nodiscard]] bool has_uncommitted_changes() const;
    // The live rows appended since the last commit.
    [[nodiscard]] std::uint64_t uncommitted_row_count() const;
    [[nodiscard]] bool has_uncommitted_changes_locked() const;
    [[nodiscard]] std::size_t pending_operation_count() const;
    [[nodiscard]] impl::row_id_range_set pending_deletions() const;
    // The operations waiting for the next commit (copies).
    [[nodiscard]] std::vector<std::unique_ptr<morvlog::operation>> pending_operations() const;

    // Commits every pending change as one transaction of the branch, then
    // builds pending index blocks and catches up with the branch head.
    async::promise<void> create_transaction(const std::optional<std::string>& message = std::nullopt);
    // The same commit started beside `records_read`, a read of the records
    // the commit's branch is named in (the dataset's view being rebuilt):
    // the commit claims its place in the log only once that read has
    // settled, and fails with its error, storing nothing and keeping every
    // change pending, when it failed. The branch's name is taken after it.
    async::promise<void> create_transaction_beside(async::promise<void> records_read,
                                                   const std::optional<std::string>& message);
    // The same for a committer that knows no other writer reaches the log
    // while the commit runs (a store private to it that nobody else holds
    // yet): the container then takes the state its commit installed on the
    // branch instead of reading the log again (see
    // `refresh_after_sole_commit`). `new_branch`: the committer also knows
    // that no file was ever stored in the branch (a store it has just made),
    // so the commit's claim of an id reads no counter and lists nothing.
    async::promise<void> create_sole_writer_transaction(const std::optional<std::string>& message = std::nullopt,
                                                        bool new_branch = false);

    // The current name of the branch, as the dataset's records give it.
    using branch_name_source = std::function<std::string()>;
    // Set for the containers of a dataset's branches: each commit then first
    // reads the dataset-level records and fails, before it claims a commit
    // id, with `morvlog::branch_identity_changed_exception` when the
    // branch's name has passed to another id (a rebuild), or with
    // `morvlog::branch_deleted_exception` when the branch is gone. Unset for
    // a container of a branch that no record names yet.
    void confirm_branch_identity(std::shared_ptr<const branch_name_source> current_name) noexcept
    {
        identity_name_.store(std::move(current_name));
    }
    [[nodiscard]] std::shared_ptr<const branch_name_source> identity_name_source() const noexcept
    {
        return identity_name_.load();
    }

    // The light-compaction step the commit log runs over a run of small
    // commits: one transaction in their place, or none when there is
    // nothing to compact.
    [[nodiscard]] morvlog::compactor make_compactor() const;

    // Copies the live rows of the blocks added since the branch's last heavy
    // compaction or schema change into one new block and writes, as the
    // branch's heavy commit file, `transaction` with that block and the
    // remap of the copied rows; then catches up with the branch. Writes
    // nothing when there is nothing to compact. The caller keeps writers of
    // the branch away until it settles.
    async::promise<void> heavy_compact(std::shared_ptr<morvlog::transaction> transaction);

    // Builds the index blocks that the holders are missing and commits them
    // with `lock_transaction`; an empty text without a transaction.
    async::promise<std::string> build_indexes_on_request(std::shared_ptr<morvlog::transaction> lock_transaction);

private:
    async::promise<void> append_rows_folding(row_values rows, std::optional<impl::wal_key> folded);
    struct pending_commit_state;
    struct heavy_compactor;

    async::promise<void> commit_pending(const std::optional<std::string>& message, bool sole_writer, bool new_branch,
                                        std::optional<async::promise<void>> records_read = std::nullopt);

    // Null when there is nothing to compact.
    static async::promise<std::shared_ptr<heavy_compactor>>
    plan_heavy_compaction(std::shared_ptr<data_container> self, std::shared_ptr<morvlog::transaction> transaction);
    static async::promise<void> write_heavy_commit(std::shared_ptr<heavy_compactor> state,
                                                   std::shared_ptr<morvlog::transaction> transaction);

    void create_column_locked(const std::string& name, const morvenic_core::type& column_type,
                              std::optional<nd::array> default_value);
    void drop_column_locked(std::uint32_t id);
    // One past the last row of the open block (0 without one), rows that
    // were deleted but stay in the block's datafiles included.
    [[nodiscard]] std::uint32_t open_block_end() const;
    void delete_row_ids(const impl::row_id_range_set& ids);
    void delete_current_segment_row(std::uint64_t row_id, std::uint32_t written_high_water);
    [[nodiscard]] std::uint32_t written_out_high_water() const;
    async::promise<void> run_index_build_after_commit();
    async::promise<std::string> build_and_commit_indexes(std::shared_ptr<morvlog::transaction> lock_transaction);
    // The same, building again up to `rounds_left` times when a delete
    // committed meanwhile kept blocks out of the commit.
    async::promise<std::string> build_and_commit_indexes(std::shared_ptr<morvlog::transaction> lock_transaction,
                                                         int rounds_left);
    async::promise<std::string> commit_with_mode(std::shared_ptr<morvlog::transaction> transaction);

    std::vector<std::unique_ptr<impl::data_container_operation>> pending_operations_;
    impl::row_id_range_set pending_deletions_;
    base::atomic_shared_ptr<const branch_name_source> identity_name_;
};

// The read-only container of a branch at a version (or at its head).
class data_container_view final : public impl::data_container_base, public heimdall::dataset_view {
public:
    data_container_view(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                        std::shared_ptr<morvlog::morvlog> log);
    ~data_container_view() override;

    // Opens the view and brings it up to the version; with `readers` it
    // reads its datafiles through that cache (see share_reader_cache).
    static async::promise<std::shared_ptr<data_container_view>>
    open(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
         std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<impl::datafile_reader_cache> readers = nullptr);

    std::shared_ptr<impl::data_container_base> base_handle() override;
    std::shared_ptr<column_view> make_column(std::uint32_t id, const morvenic_core::type& column_type) override;
    [[nodiscard]] bool accepts_snapshot() const override { return true; }

    std::shared_ptr<heimdall::schema_view> schema() const override { return schema_view(); }
    std::int64_t size() const override { return static_cast<std::int64_t>(row_count()); }
    icm::json to_json() const override { return location_json(); }
    std::int32_t columns_count() const override { return column_count(); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return column_view_at(index);
    }
    // Every column's length is the container's row count.
    bool columns_share_rows() const override { return true; }
    std::vector<std::shared_ptr<heimdall::column_view>> column_views() const override
    {
        auto ordered = columns_in_order();
        return {std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end())};
    }
    // Every column's rows of a range from one state, requested together.
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override
    {
        // The reads hold the container as its other reads do.
        return impl::request_rows_together(const_cast<data_container_view*>(this)->base_handle(), begin, end,
                                           stored_bytes, allocator);
    }
    // The state as it is now: a refresh changes this container in place.
    std::shared_ptr<heimdall::dataset_view> query_snapshot() override { return freeze_for_query(); }
};

} // namespace morvenic
