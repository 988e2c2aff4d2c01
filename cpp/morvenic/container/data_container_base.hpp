#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "base/assert.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/schema_view.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/datafiles_report.hpp"
#include "morvenic/container/integrity_report.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/container/schema.hpp"
#include "morvenic/wal/wal_rate_tracker.hpp"
#include "morvenic_core/aggregated_statistics.hpp"
#include "morvenic_core/conversion/convert_context.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic {
class dataset;
}

namespace morvenic::impl {

class add_indexed_block_op;
class data_container_operation;
class heavy_remap_op;
struct moved_block;
struct wal_state;

// One branch's table state, rebuilt from the operations of the branch's
// snapshot: schema, columns, the row-id index and the index holders. It
// applies operations to itself (through a container_applier) and answers
// value conversions for its columns.
//
// Locking. The state (the columns and what they keep, the schema, the row
// ids, the snapshot and the report) is reached under the container's state
// lock only: `with_state(f)` runs `f` holding it, and the accessors below
// that hand out parts of the state abort when the calling thread does not
// hold it. The lock is not recursive, is held for one change or one lookup
// and never across a wait, and lookups hand out shared references or
// copies, never references into the state. Work that finishes after
// asynchronous steps (write completions, commit steps) is posted with
// `post_locked(f)`: it runs under the lock as soon as the lock is free,
// without ever waiting for it or re-entering it.
// Row positions [first, end) whose stored values lie within
// [min_value, max_value] when `known`; `all_null` when every one is null.
struct position_value_range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    double min_value = 0.0;
    double max_value = 0.0;
    bool known = false;
    bool all_null = false;
};

class data_container_base : public morvenic_core::convert_context {
public:
    data_container_base(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                        std::shared_ptr<morvlog::morvlog> log);
    ~data_container_base() override;

    data_container_base(const data_container_base&) = delete;
    data_container_base& operator=(const data_container_base&) = delete;

    // The container's own shared handle (the one it was made with).
    virtual std::shared_ptr<data_container_base> base_handle() = 0;
    // Makes the column object of a new column.
    virtual std::shared_ptr<column_view> make_column(std::uint32_t id, const morvenic_core::type& column_type) = 0;
    // Whether a refresh may replace the held snapshot now; the caller holds
    // the state lock.
    [[nodiscard]] virtual bool accepts_snapshot() const = 0;
    // Whether every row and value of the state lies in datafiles, none of
    // them uncommitted, so that the datafiles' records describe it; the
    // caller holds the state lock.
    [[nodiscard]] virtual bool state_is_committed() const { return accepts_snapshot(); }

    // --- applying operations
    // Applies one operation of the log to the state (container_applier.hpp
    // says what each kind changes); the caller holds the state lock.
    void apply_locked(data_container_operation& op);

    // --- conversion context
    std::shared_ptr<storage::reader> link_resolver() const override;
    std::shared_ptr<storage::writer> link_writer() const override;
    std::shared_ptr<storage::reader> dataset_reader() const override;
    std::shared_ptr<storage::writer> dataset_writer() const override;
    // Both throw std::logic_error: only a column's context answers them.
    std::uint32_t current_column_id() const override;
    async::promise<std::uint64_t> claim_serial_range(std::uint64_t count) override;

    // --- opening and catching up
    // Loads the branch's snapshot (at the requested version, else the head),
    // rebuilds the state from it when it may and resolves to whether the
    // held version changed.
    async::promise<bool> refresh();
    // A refresh after the container's own commit `stem` to a log no other
    // writer reaches: the state the commit installed on the branch is taken
    // as it is, without reading the log again. Falls back to `refresh` when
    // that state does not end in `stem` (a compaction folded it or is in
    // flight), the container reads a fixed version or the WAL.
    async::promise<bool> refresh_after_sole_commit(std::string stem);
    // After the container's own commit `stem`, when the refresh that follows
    // it failed: the state the commit installed on the branch is taken as it
    // is, without reading storage, so that the view holds the commit.
    // Resolves to false when that state is not at hand (it no longer ends
    // in `stem`, the branch reads its base's commits, the container reads a
    // fixed version or the WAL); fails with the rebuild's error.
    async::promise<bool> take_in_own_commit(std::string stem);
    // The first refresh of a branch that no file was ever stored in, of a
    // store the caller has just made and alone writes to: its empty state is
    // taken without reading the log (see `morvlog::new_branch_snapshot`).
    // Falls back to `refresh` where that does: a fixed version, the WAL.
    async::promise<bool> refresh_as_new_branch();
    // The credentials step of a refresh: a recorded key without a link
    // provider, on a dataset connected to the platform, is resolved again
    // (no token given); resolves to `changed` once done, fails with the
    // resolution's error. Resolves at once in every other case.
    async::promise<bool> resolve_recorded_creds_key(bool changed);
    // The repaired snapshot of the branch at the requested version.
    async::promise<std::shared_ptr<morvlog::snapshot>> fetch_snapshot();
    // Replaces the held snapshot when the container accepts one and the new
    // one is not older, then rebuilds; branch_deleted_exception when the
    // branch is marked deleted.
    void accept_and_rebuild(std::shared_ptr<morvlog::snapshot> snapshot);
    // The part of `accept_and_rebuild` under the state lock, for callers that
    // change more of the state in the same hold; they call
    // `require_branch_not_deleted` once they have let the lock go.
    void accept_locked(std::shared_ptr<morvlog::snapshot> snapshot);
    // The snapshot that `accept_locked(snapshot)` would leave held; the
    // caller holds the state lock.
    [[nodiscard]] std::shared_ptr<morvlog::snapshot>
    snapshot_after_accepting_locked(const std::shared_ptr<morvlog::snapshot>& snapshot) const;
    // branch_deleted_exception when the branch is marked deleted.
    void require_branch_not_deleted() const;
    // Clears the derived state and applies every operation of the held
    // snapshot in commit order.
    void rebuild();

    // --- where steps run
    // A container is unshared from its opening by
    // `dataset::open_unshared_branch_container` (the first container of a
    // dataset that `dataset::create_in_new_store` made, whose maker alone
    // holds it and its store) until `share` hands it out. While it is, the
    // steps of its appends, commits and refreshes that follow asynchronous
    // work run where that work completes, since no other thread reaches its
    // state; every other container runs them on the main queue.
    [[nodiscard]] async::continuation_target steps_target() const noexcept
    {
        return is_unshared() ? async::continuation_target::any_thread() : async::continuation_target::main();
    }
    [[nodiscard]] bool is_unshared() const noexcept { return unshared_.load(std::memory_order_acquire); }
    // Marks the container shared before other handles may reach it: its
    // later steps run on the main queue. The caller is the container's only
    // holder, with no step of it running.
    void share() noexcept { unshared_.store(false, std::memory_order_release); }

    // --- the container's own commits (the caller holds the state lock)
    // A commit took the container's pending changes.
    void own_commit_taken_locked() noexcept;
    // The commit taken is stored as `stem`, carrying `recorded` recorded
    // operations and the rows of `segment` (none: no rows). When it carried
    // every change the state holds beyond the last rebuild and the own
    // commits settled since (`clean`: nothing is pending now), the next
    // refresh applies the commits of other writers around it instead of
    // rebuilding the whole state.
    void own_commit_settled_locked(std::string stem, std::uint32_t segment, bool only_row_blocks, std::size_t recorded,
                                   bool clean);
    // The commit taken failed: the next refresh rebuilds the whole state.
    void own_commit_failed_locked() noexcept;

    // --- the state lock
    // Calls `f()` holding the state lock and returns what it returns. Taking
    // the lock again on the same thread (from `f`, or from a continuation
    // that runs inline in it) aborts: the lock is not recursive.
    template <typename F>
    decltype(auto) with_state(F&& f) const
    {
        const state_hold hold(*this);
        return std::forward<F>(f)();
    }
    // Runs `f()` under the state lock without waiting for it: at once when
    // the lock is free, else as soon as its holder (the calling thread
    // included) lets it go. The promise takes `f`'s result or exception
    // after the lock is let go, so its continuations may take it again.
    template <typename F>
    auto post_locked(F&& f) const -> async::promise<std::invoke_result_t<std::decay_t<F>&>>;
    // Whether the calling thread holds the state lock.
    [[nodiscard]] bool holds_state_lock() const noexcept
    {
        return state_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Aborts with a message naming the caller's line when the calling thread
    // does not hold the state lock. A relaxed load and a comparison: on in
    // every build.
    void expect_state_lock(std::source_location where = std::source_location::current()) const noexcept
    {
        base::check_invariant(holds_state_lock(), "a data container's state was reached without its state lock", where);
    }

    // --- query snapshots
    // The state as it is now, read-only, for a query: a container whose
    // columns read what this one holds at this call (its committed
    // datafiles and its uncommitted rows, new values and deletes), whatever
    // this one does later, for as long as anything holds it or one of its
    // columns. It copies the state's descriptions, never column data, and
    // is shared by the queries that start while nothing changes the state.
    [[nodiscard]] std::shared_ptr<heimdall::dataset_view> freeze_for_query();

    // Calls `f()` holding the state lock, for a lookup that changes nothing
    // of the state: the snapshot kept for queries stays.
    template <typename F>
    decltype(auto) lookup_state(F&& f) const
    {
        const state_hold hold(*this);
        lookup_hold_ = true;
        return std::forward<F>(f)();
    }

    // --- lookups (each takes the state lock)
    // heimdall::column_does_not_exist when absent.
    [[nodiscard]] std::shared_ptr<column_view> column_by_id(std::uint32_t id) const;
    // The writable form, null for a read-only column.
    [[nodiscard]] std::shared_ptr<column> writable_column_by_id(std::uint32_t id) const;
    // boost::container::out_of_range "vector::at out of range" outside
    // 0 .. column count - 1.
    [[nodiscard]] std::shared_ptr<column_view> column_view_at(std::int32_t position) const;
    // Every column in schema order, all taken under one hold of the lock.
    [[nodiscard]] std::vector<std::shared_ptr<column_view>> columns_in_order() const;
    [[nodiscard]] std::uint32_t column_id_by_name(std::string_view name) const;
    [[nodiscard]] std::shared_ptr<heimdall::schema_view> schema_view() const;
    [[nodiscard]] std::uint64_t row_count() const;
    [[nodiscard]] std::int32_t column_count() const;
    // The log's storage descriptor with "branch_id".
    [[nodiscard]] icm::json location_json() const;
    // Every file an operation of the held snapshot references, by name.
    [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> referenced_files() const;

    // --- reports, derived afresh on every call under the state lock
    // The planner statistics of the first column with that name, merged from
    // its datafiles' records; the default record when no column has the
    // name or any of its datafiles lacks statistics.
    [[nodiscard]] morvenic_core::aggregated_column_statistics
    aggregate_column_statistics(const std::string& name) const;
    // Keeps the deferred statistics of a datafile written with
    // statistics_on_first_read, under its path: the records of the
    // committed state are read back from the log, which holds no deferred
    // statistics. Under the state lock.
    void keep_deferred_statistics(const morvenic_core::datafile& file);
    // The statistics of a datafile: its own, or the deferred ones kept
    // under its path (computed on this first read); nothing when it has
    // none. Under the state lock.
    [[nodiscard]] const morvenic_core::column_statistics* statistics_of(const morvenic_core::datafile& file) const;
    // Bounds of every value of the first column with that name, from its
    // datafiles' records, only when they are known to hold: nothing is
    // uncommitted, no row of the column was rewritten, every live row lies
    // in a datafile whose record was computed to the end.
    [[nodiscard]] std::optional<morvenic_core::column_value_bounds> column_value_bounds(const std::string& name) const;
    // The row positions of the first column with that name, in order, as
    // runs that each lie in one datafile, with the bounds its record gives
    // (`known` false when it gives none that hold for every row, or no
    // datafile holds the run); none at all on the terms of
    // `column_value_bounds` (uncommitted changes, rewritten rows).
    [[nodiscard]] std::optional<std::vector<position_value_range>> column_value_ranges(const std::string& name) const;
    // For every column, its insert and update datafiles with the row
    // positions they hold.
    [[nodiscard]] datafiles_report_map datafiles_report() const;

    // --- lookups under the state lock (the caller holds it)
    // The column or null.
    [[nodiscard]] const std::shared_ptr<column_view>* find_column_locked(std::uint32_t id) const;
    [[nodiscard]] const std::shared_ptr<column_view>& column_by_id_locked(std::uint32_t id) const;
    [[nodiscard]] column* writable_column_by_id_locked(std::uint32_t id) const;
    [[nodiscard]] std::uint32_t column_id_by_name_locked(std::string_view name) const;

    // --- state
    // Parts of the state: the caller holds the state lock and keeps the
    // reference no longer than the lock.
    [[nodiscard]] const std::map<std::uint32_t, std::shared_ptr<column_view>>& columns() const noexcept
    {
        expect_state_lock();
        return columns_;
    }
    [[nodiscard]] row_id_index& row_ids() noexcept
    {
        expect_state_lock();
        return row_ids_;
    }
    [[nodiscard]] const row_id_index& row_ids() const noexcept
    {
        expect_state_lock();
        return row_ids_;
    }
    [[nodiscard]] morvenic::schema& table_schema() noexcept
    {
        expect_state_lock();
        return schema_;
    }
    [[nodiscard]] const std::shared_ptr<morvlog::snapshot>& snapshot_locked() const noexcept
    {
        expect_state_lock();
        return snapshot_;
    }

    [[nodiscard]] const std::shared_ptr<morvlog::branch>& branch() const noexcept { return branch_; }
    [[nodiscard]] const std::shared_ptr<morvlog::morvlog>& log() const noexcept { return log_; }
    [[nodiscard]] const std::optional<std::string>& version() const noexcept { return version_; }
    // Copies, each under the state lock.
    [[nodiscard]] std::shared_ptr<morvlog::snapshot> snapshot() const;
    [[nodiscard]] std::vector<integrity_issue> integrity_report() const;
    void add_integrity_issue(integrity_issue issue);
    // Hands an index block to its column's holder; a refused block becomes
    // an integrity issue. The caller holds the state lock.
    void apply_index_block(const add_indexed_block_op& op);
    // Adds the issue unless one of the same code and message is listed;
    // true when it was added.
    bool add_integrity_issue_once(integrity_issue issue);
    [[nodiscard]] std::optional<std::string> creds_key() const;
    // Resolves the credentials key through the platform: only a dataset
    // connected to it (storage parameter "ds_name") may have one, else
    // `invalid_creds_key_assignment` is thrown at once; a missing "org_id"
    // throws `std::out_of_range`. The platform's named storage credential of
    // the organisation is asked for with `token`, else the storage's "token",
    // else the process's platform token (an empty organisation answers an
    // empty provider without a request). On its answer the link provider is
    // made from it and the key is set and marked resolved; on an error the
    // promise fails and nothing changes.
    async::promise<void> set_creds_key(const std::string& key, std::optional<std::string> token);
    // The same for a caller that holds the state lock.
    [[nodiscard]] const std::optional<std::string>& creds_key_locked() const noexcept
    {
        expect_state_lock();
        return creds_key_;
    }

    [[nodiscard]] morvenic::indexing_mode indexing_mode() const noexcept { return indexing_mode_.load(); }
    [[nodiscard]] morvenic::compaction_mode compaction_mode() const noexcept { return compaction_mode_.load(); }
    // A query snapshot copies both modes: setting one lets the snapshot kept
    // for queries go, so that the next query reads the new mode. Callable
    // with or without the state lock held.
    void set_indexing_mode(morvenic::indexing_mode mode);
    void set_compaction_mode(morvenic::compaction_mode mode);
    [[nodiscard]] bool wal_read_enabled() const noexcept { return wal_enabled_; }
    void set_wal_read_enabled(bool enabled) noexcept { wal_enabled_ = enabled; }
    [[nodiscard]] bool overlay_installed() const noexcept { return overlay_installed_.load(); }
    void set_overlay_installed(bool installed) noexcept { overlay_installed_ = installed; }
    // One sample per publish into the write-ahead log, and per refresh.
    [[nodiscard]] rate_tracker& publish_rate_tracker() noexcept { return publish_rate_tracker_; }
    [[nodiscard]] rate_tracker& refresh_rate_tracker() noexcept { return refresh_rate_tracker_; }
    [[nodiscard]] bool flush_on_append() const noexcept { return flush_on_append_; }
    void set_flush_on_append(bool on) noexcept { flush_on_append_ = on; }
    // Whether new datafiles compute their statistics when they are first
    // read instead of when they are written (their values are kept in
    // memory until then, and the statistics are not written with them).
    [[nodiscard]] bool statistics_on_first_read() const noexcept { return statistics_on_first_read_; }
    void set_statistics_on_first_read(bool on) noexcept { statistics_on_first_read_ = on; }
    [[nodiscard]] std::uint32_t index_build_multiplier() const noexcept { return index_build_multiplier_; }
    void set_index_build_multiplier(std::uint32_t m) noexcept { index_build_multiplier_ = m; }
    [[nodiscard]] std::uint64_t reader_cache_budget() const noexcept { return reader_cache_budget_; }
    // The readers of the container's datafiles, bounded by the budget.
    [[nodiscard]] const std::shared_ptr<datafile_reader_cache>& reader_cache() const noexcept { return reader_cache_; }
    // Reads the datafiles through `cache`, which another container of the
    // same dataset fills too: datafiles never change once written, so one
    // reader serves both. Called before the container is first refreshed.
    void share_reader_cache(std::shared_ptr<datafile_reader_cache> cache) noexcept { reader_cache_ = std::move(cache); }

    // The heavy-remap mapping of one row id: (mapped id, kept).
    [[nodiscard]] std::pair<std::uint64_t, bool> map_through_heavy_remaps(std::uint64_t row_id) const;

    // The reader-cache budget for a machine with `available` bytes, in a
    // process whose address space is limited to `address_space_limit`
    // bytes (all ones: no limit). The cache holds up to twice its budget
    // (readers and segments), so under a limit the budget is an eighth of
    // it: the two together leave three quarters of the address space to
    // the data read, the mappings, the threads and the libraries.
    [[nodiscard]] static std::uint64_t
    reader_cache_budget_for(std::uint64_t available, std::uint64_t address_space_limit = ~std::uint64_t{0}) noexcept;

private:
    static storage::open_file_cache::root_hold hold_local_files(const morvlog::morvlog* log);
    // Runs `change` as a change of the state: under a hold of the lock that
    // drops the kept query snapshot as it ends (the caller's own hold when it
    // holds the lock).
    template <typename F>
    void change_setting(F&& change);

protected:
    // Copies into this container, a query's snapshot of `live`, what its
    // reads need of `live`'s state; the caller holds both state locks. The
    // columns are copied by `column_view::frozen_copy`. True when the copy
    // holds provisional rows of the write-ahead log.
    bool copy_read_state_locked(const data_container_base& live);
    // Applies an operation the container made itself; the writable form
    // records it afterwards.
    void apply_own(data_container_operation& op);
    // Erases the rows a second fold of the same entries placed again.
    void remove_twice_folded_rows();

private:
    // The applier changes the state it holds as a rebuild does.
    friend class container_applier;
    // The only one that marks a container unshared.
    friend class ::morvenic::dataset;

    // A commit of the container's own, settled after the rebuild: the state
    // holds its changes already.
    struct settled_own_commit {
        std::string stem;
        // The segment of its rows; none when it added no rows.
        std::uint32_t segment = 0;
        // It held blocks of rows and nothing else.
        bool only_row_blocks = false;
    };
    // What the last rebuild left, recorded when it ended normally: a held
    // snapshot that only adds plain commits to it is applied over the state
    // as it stands, provided nothing changed the state since but the own
    // commits it lists (whose stamps it then records instead).
    struct rebuild_mark {
        std::shared_ptr<morvlog::snapshot> snapshot;
        // In the order they were stored.
        std::vector<settled_own_commit> own_commits;
        std::uint64_t own_changes = 0;
        std::uint64_t row_ids_stamp = 0;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> column_stamps;
        // A WAL fold or a revert tolerance in the snapshot: every rebuild
        // reads the whole chain again.
        bool whole_chain = false;
    };
    // Applies the commits the held snapshot adds to `previous` when the
    // state is still what the rebuild from `previous` left and every added
    // operation is one that extends it (blocks, index blocks, updates,
    // deletes); false, with the state unchanged or to be rebuilt, otherwise.
    // The container's own commits settled since are passed over, their
    // changes being in the state already.
    bool extend_rebuild(const std::shared_ptr<morvlog::snapshot>& previous);
    // Applies `added` (the commits the held snapshot adds to the rebuilt
    // one) over the state as `extend_rebuild` does; false when they cannot
    // be applied so. May leave the state half changed: the caller rebuilds.
    // `own`: the own commits settled since that are still to be found
    // among them.
    bool apply_added_commits(std::span<const std::shared_ptr<const morvlog::commit>> added,
                             std::span<const settled_own_commit> own);
    // Applies operations of other writers, as a rebuild would, when each
    // extends the state; false, with nothing applied, otherwise.
    bool apply_operations(std::span<const morvlog::operation_ptr> operations);
    // Puts the datafiles a range file names in place of those of the
    // blocks it moved (`moved`), and of the own commit's blocks it holds
    // last (`own_tail`, all of the own segment), adding each block to its
    // column's in `columns`; false when the state does not hold those
    // blocks as the folded commits registered them (the caller then
    // rebuilds).
    bool move_folded_blocks(std::span<const moved_block> moved, std::span<const morvlog::operation_ptr> own_tail,
                            std::uint32_t own_segment, std::map<std::uint32_t, std::vector<std::uint32_t>>& columns);
    // Records the current stamps of the state in the mark.
    void restamp_mark();
    // Replaces the rebuild's entries of the report with the held snapshot's.
    void replace_rebuild_issues();
    void mark_rebuilt(bool whole_chain);

    // Holds the state lock for its lifetime, running the posted work that
    // waits for it; defined with the lock in data_container_lock.cpp.
    class state_hold {
    public:
        explicit state_hold(const data_container_base& owner);
        ~state_hold();
        state_hold(const state_hold&) = delete;
        state_hold& operator=(const state_hold&) = delete;

    private:
        const data_container_base& owner_;
    };
    // What a posted task leaves to do once the lock is let go: settle its
    // promise.
    using settle_task = absl::AnyInvocable<void() &&>;
    using locked_task = absl::AnyInvocable<settle_task() &&>;

    void lock_state() const;
    // Whether the current hold of the state lock is young enough for its
    // holder to be on a processor still.
    [[nodiscard]] bool state_holder_is_running() const noexcept;
    void unlock_state() const;
    // Runs the posted tasks while the lock is held; their settlements wait
    // in `settle_` for the unlock.
    void run_posted_locked() const;
    // Runs posted tasks when the lock is free, and leaves them to the
    // holder when it is not.
    void drain_posted() const;
    void enqueue_locked(locked_task task) const;

    mutable std::mutex state_mutex_;
    mutable std::atomic<std::thread::id> state_owner_{};
    // The processor's time stamp at which the current hold of the state
    // lock began: a waiter spins only against a hold young enough for its
    // holder to be running still (see `lock_state`).
    mutable std::atomic<std::uint64_t> state_hold_began_{0};
    mutable std::mutex posted_mutex_;
    mutable std::vector<locked_task> posted_;
    // The length of `posted_`, written under `posted_mutex_` and read
    // without it to skip the mutex when nothing waits.
    mutable std::atomic<std::size_t> posted_count_{0};
    // Settlements of tasks run under the current hold (lock held).
    mutable std::vector<settle_task> settle_;
    // The snapshot kept for the queries to come (see `freeze_for_query`):
    // every hold of the lock drops it as it ends but a lookup's
    // (`lookup_hold_`, set by the lookup) during which no posted task ran
    // (`posted_ran_`), so that a kept snapshot is always the state as it is.
    // Reached under the lock only; both flags are cleared as a hold ends.
    mutable bool lookup_hold_ = false;
    mutable bool posted_ran_ = false;
    mutable std::shared_ptr<heimdall::dataset_view> frozen_;

    std::map<std::uint32_t, std::shared_ptr<column_view>> columns_;
    row_id_index row_ids_;
    std::shared_ptr<morvlog::branch> branch_;
    std::optional<std::string> version_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::uint64_t reader_cache_budget_ = 0;
    // Made by every constructor, after the budget it is sized by.
    std::shared_ptr<datafile_reader_cache> reader_cache_ =
        std::make_shared<datafile_reader_cache>(reader_cache_budget_);
    // Keeps the shared cache's descriptors and mappings of the dataset's
    // local files while the container lives; they go with the last
    // container of the dataset.
    storage::open_file_cache::root_hold local_files_ = hold_local_files(log_.get());
    std::vector<integrity_issue> report_;
    // The entries of `report_` from this index on were made by the last
    // rebuild; the next rebuild replaces them.
    std::size_t rebuild_issues_from_ = 0;
    std::shared_ptr<morvlog::snapshot> snapshot_;
    morvenic::schema schema_;
    std::optional<std::string> creds_key_;
    // Read by conversions, which may run under the lock or without it.
    base::atomic_shared_ptr<storage::reader> link_provider_;
    bool creds_resolved_ = false;
    std::atomic<morvenic::indexing_mode> indexing_mode_{morvenic::indexing_mode::automatic};
    std::atomic<morvenic::compaction_mode> compaction_mode_{morvenic::compaction_mode::automatic};
    std::atomic<bool> wal_enabled_ = false;
    std::atomic<bool> overlay_installed_ = false;
    // Made on first use, under the state lock, by wal_state_locked.
    friend wal_state& wal_state_locked(data_container_base& container);
    std::shared_ptr<wal_state> wal_state_;
    rate_tracker publish_rate_tracker_;
    rate_tracker refresh_rate_tracker_;
    std::atomic<bool> flush_on_append_ = true;
    std::atomic<bool> statistics_on_first_read_ = false;
    std::atomic<bool> unshared_ = false;
    std::map<std::string, std::shared_ptr<const morvenic_core::deferred_statistics>, std::less<>> deferred_statistics_;
    std::atomic<std::uint32_t> index_build_multiplier_ = 4;
    std::vector<const heavy_remap_op*> heavy_remaps_;
    std::set<std::uint32_t> superseded_blocks_;
    bool revert_tolerance_ = false;
    // Counts the changes the container makes to its own state (recorded
    // operations, index blocks it built): any of them sends the next
    // snapshot through the whole rebuild.
    std::uint64_t own_changes_ = 0;
    // The container's commits between taking the pending changes and their
    // end.
    std::uint64_t own_commits_in_flight_ = 0;
    std::optional<rebuild_mark> rebuilt_;
};

template <typename F>
auto data_container_base::post_locked(F&& f) const -> async::promise<std::invoke_result_t<std::decay_t<F>&>>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto [handle, result] = async::make_promise_handle<R>();
    enqueue_locked([handle = handle, body = std::forward<F>(f)]() mutable -> settle_task {
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                return [handle]() { handle.set_value(); };
            } else {
                return [handle, value = body()]() mutable { handle.set_value(std::move(value)); };
            }
        } catch (...) {
            return [handle, error = std::current_exception()]() { handle.set_exception(error); };
        }
    });
    return std::move(result);
}

} // namespace morvenic::impl
