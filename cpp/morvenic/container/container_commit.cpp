// The commit of a writable container: every pending change becomes one
// transaction of the branch's commit log.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/result.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/row_id_mapping.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/unique/commit_uniqueness.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace morvenic {

namespace {

using operation_list = std::vector<std::unique_ptr<impl::data_container_operation>>;

// Rewrites the row ids of the transaction's operations into the state it
// follows. The hook belongs to the transaction it rewrites, which the log
// keeps alive while it calls the hook.
void install_row_id_remap(morvlog::transaction& t)
{
    if (t.on_snapshot) {
        return;
    }
    t.on_snapshot = [target = &t](const std::shared_ptr<morvlog::snapshot>& follows) {
        const auto mapping = impl::build_row_id_mapping(follows);
        for (auto& op : target->operations) {
            if (auto* rows = dynamic_cast<impl::row_id_container_operation*>(op.get())) {
                rows->remap_row_ids(mapping);
            }
        }
    };
}

bool holds_row_ids(const morvlog::operation& op)
{
    return dynamic_cast<const impl::row_id_container_operation*>(&op) != nullptr;
}

// Names a commit to the columns, which keep what it took until it ends.
std::uint64_t next_commit_id()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Settles when `step`, run after a durable commit, does, logging its
// failure instead of passing it on: the commit is stored whatever the step
// does. `what` names the step in the log line, written on `where`.
async::promise<void> tolerate_failure_after_commit(async::promise<void> step, const char* what,
                                                   async::continuation_target where)
{
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(step).then(
        [handle, what](async::result<void>&& r) mutable {
            if (r.has_exception()) {
                try {
                    std::rethrow_exception(r.exception());
                } catch (const std::exception& e) {
                    base::log_warning("morvenic", "{} after the commit failed: {}", what, e.what());
                } catch (...) {
                    base::log_warning("morvenic", "{} after the commit failed", what);
                }
            }
            handle.set_value();
        },
        std::move(where));
    return std::move(result);
}

// Settles when `refreshed`, the refresh after the container's durable
// commit `stem`, does. The commit is stored whatever the refresh does: a
// refresh that finds the branch deleted by another handle meanwhile is
// logged, and the handle meets the deletion on its next refresh or commit.
// Any other failure (a read, a rebuild, memory) is logged and the state the
// commit installed is taken in instead, so that the handle's version,
// history and rows hold the commit; only when that fails too is the commit
// reported, as stored but not taken in.
async::promise<void> take_in_commit_if_refresh_fails(async::promise<void> refreshed,
                                                     std::shared_ptr<data_container> self, std::string stem,
                                                     async::continuation_target where)
{
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(refreshed).then(
        [handle, self = std::move(self), stem = std::move(stem), where](async::result<void>&& r) mutable {
            if (!r.has_exception()) {
                handle.set_value();
                return;
            }
            std::string reason = "unknown error";
            try {
                std::rethrow_exception(r.exception());
            } catch (const morvlog::branch_deleted_exception& e) {
                base::log_warning("morvenic", "The refresh after the commit failed: {}", e.what());
                handle.set_value();
                return;
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            if (stem.empty()) {
                // A commit with nothing to store stored nothing: the
                // refresh's failure is its outcome.
                handle.set_exception(r.exception());
                return;
            }
            base::log_warning("morvenic", "The refresh after the commit {} failed, taking in the commit alone: {}",
                              stem, reason);
            auto taken = [&]() -> async::promise<bool> {
                try {
                    return self->take_in_own_commit(stem);
                } catch (...) {
                    return async::make_error_promise<bool>(std::current_exception());
                }
            }();
            std::move(taken).then(
                [handle, stem, reason](async::result<bool>&& t) mutable {
                    if (t.has_value() && t.value()) {
                        handle.set_value();
                        return;
                    }
                    if (t.has_exception()) {
                        try {
                            std::rethrow_exception(t.exception());
                        } catch (const std::exception& e) {
                            reason = e.what();
                        } catch (...) {
                        }
                    }
                    handle.set_exception(std::make_exception_ptr(commit_not_taken_in_exception(stem, reason)));
                },
                where);
        },
        where);
    return std::move(result);
}

// A step started with the commit that its first claim of an id waits for:
// the check of the branch's identity, which reads the dataset's records
// while the datafiles are written, or the rebuild of the dataset's view
// that the commit runs beside. The first claim takes it; a claim tried
// again (claims were closed) finds it taken and goes without it.
class started_with_commit {
public:
    explicit started_with_commit(async::promise<void> step) : check_(std::move(step)) {}

    std::optional<async::promise<void>> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(check_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<async::promise<void>> check_;
};

// The most bytes a commit that claims its id while its datafiles are
// written may still have to write: written in well under a second anywhere,
// far within the time other writers of the branch wait for a claimed id.
constexpr std::uint64_t short_commit_write_bytes = 32ULL << 20;

// Calls `f` with each writable column of `views`: a read-only one holds
// nothing a commit takes, settles or gives back.
template <typename F>
void for_each_writable_column(const std::map<std::uint32_t, std::shared_ptr<column_view>>& views, F&& f)
{
    for (const auto& [id, view] : views) {
        if (auto* c = dynamic_cast<column*>(view.get())) {
            f(*c);
        }
    }
}

// Whether a commit taken now writes at most `short_commit_write_bytes` of
// new rows and nothing else that takes long: false when any column's
// writes are not known to be short. Under the container's lock.
bool commit_writes_are_short(const std::map<std::uint32_t, std::shared_ptr<column_view>>& views)
{
    std::uint64_t total = 0;
    bool short_so_far = true;
    for_each_writable_column(views, [&](const column& c) {
        if (!short_so_far) {
            return;
        }
        const auto bytes = c.commit_write_bytes();
        if (!bytes || *bytes > short_commit_write_bytes - total) {
            short_so_far = false;
            return;
        }
        total += *bytes;
    });
    return short_so_far;
}

// The check of the branch's identity that the commit's claim of an id
// waits for, made when the claim is tried (nothing without a name source).
// The records read beside the commit may have renamed the branch, or met
// its deletion, which leaves the name as it was: the check `early`, started
// with the commit under `early_name`, stands only for the same name of a
// branch the records still hold.
auto identity_check(std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<morvlog::branch> on,
                    std::shared_ptr<const data_container::branch_name_source> current_name,
                    std::shared_ptr<started_with_commit> early, std::string early_name)
{
    return [log = std::move(log), on = std::move(on), current_name = std::move(current_name), early = std::move(early),
            early_name = std::move(early_name)]() -> async::promise<void> {
        if (!current_name) {
            return async::make_fulfilled_void();
        }
        auto name = (*current_name)();
        if (early && name == early_name && !on->is_deleted()) {
            if (auto started = early->take()) {
                return std::move(*started);
            }
        }
        return log->confirm_branch_identity(on->id(), std::move(name));
    };
}

} // namespace

// What the steps of one commit share.
struct data_container::pending_commit_state {
    std::shared_ptr<data_container> self;
    std::shared_ptr<morvlog::transaction> transaction;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    impl::unique_columns unique;
    // What the commit took from the container, given back when it fails
    // before the commit is durable.
    impl::row_id_range_set deletions;
    // Whether the transaction reached the log's commit (which then settles
    // its place in the log's queue).
    bool submitted = false;
    // How many of the transaction's first operations were pending ones.
    std::size_t pending_taken = 0;
    std::uint32_t segment = 0;
    std::uint32_t segment_end = 0;
    std::uint64_t segment_rows = 0;
    // Whether the transaction held blocks of rows and nothing else, as it
    // was handed to the log.
    bool only_row_blocks = false;
    // Whether what the commit still writes is known to be short (see
    // `commit_writes_are_short`).
    bool writes_are_short = false;
    // Whether the light compaction runs after the commit: the container's
    // mode when the commit starts.
    bool compacts = true;
    std::uint64_t commit_id = next_commit_id();

    // Notes what the transaction holds once its operations are all made.
    void note_operations_made()
    {
        const auto& ops = transaction->operations;
        only_row_blocks = !ops.empty() && std::all_of(ops.begin(), ops.end(), [](const auto& op) {
            return dynamic_cast<const impl::add_block_op*>(op.get()) != nullptr;
        });
    }

    // Hands the transaction to the log's commit.
    async::promise<std::string> submit()
    {
        submitted = true;
        std::optional<morvlog::compactor> merge;
        if (compacts) {
            merge = self->make_compactor();
        }
        return self->log()->commit(transaction, std::move(merge), !compacts);
    }

    // Hands the transaction to the log before `made` (the writes and checks
    // that make its operations) settles: the log claims the id meanwhile
    // and writes the commit once the operations are made. The outcome is
    // delivered once both have settled, so that a commit the log fails
    // early gives back what the commit took only after the writes that use
    // it are done.
    static async::promise<std::string> submit_while_made(std::shared_ptr<pending_commit_state> state,
                                                         async::promise<void> made, async::continuation_target steps)
    {
        auto [ready_handle, ready] = async::make_promise_handle<void>();
        auto [settled_handle, settled] = async::make_promise_handle<void>();
        state->transaction->operations_ready = std::move(ready);
        // A failure to hand it over fails the commit once the writes are
        // done, as one of the log's own does: what it took is given back.
        auto logged = [&state]() -> async::promise<std::string> {
            try {
                return state->submit();
            } catch (...) {
                return async::make_error_promise<std::string>(std::current_exception());
            }
        }();
        std::move(made).then(
            [state, ready_handle, settled_handle](async::result<void>&& r) {
                if (r.has_value()) {
                    state->note_operations_made();
                }
                async::settle_with(ready_handle, std::move(r));
                settled_handle.set_value();
            },
            steps);
        auto [handle, result] = async::make_promise_handle<std::string>();
        std::move(logged).then(
            [handle, settled = std::move(settled), steps](async::result<std::string>&& outcome) mutable {
                std::move(settled).then(
                    [handle, outcome = std::move(outcome)](async::result<void>&&) mutable {
                        async::settle_with(handle, std::move(outcome));
                    },
                    steps);
            },
            steps);
        return std::move(result);
    }

    // Makes the claim of an id wait for the records read beside the commit,
    // when there is such a read, and then for the check of the branch's
    // identity. Nothing is claimed before the records are read: a failed
    // read fails the claim, so the commit stores no commit file and gives
    // every change back. Only a commit with changes starts its check at
    // once: one without has nothing to check.
    void install_claim_checks(std::optional<async::promise<void>> records_read)
    {
        std::shared_ptr<started_with_commit> read_first;
        if (records_read) {
            read_first = std::make_shared<started_with_commit>(std::move(*records_read));
        }
        auto current_name = self->identity_name_source();
        if (!current_name && !read_first) {
            return;
        }
        std::shared_ptr<started_with_commit> early;
        std::string early_name;
        if (current_name && self->has_uncommitted_changes()) {
            early_name = (*current_name)();
            early = std::make_shared<started_with_commit>(
                self->log()->confirm_branch_identity(self->branch()->id(), early_name));
        }
        transaction->before_claim =
            [read_first, check = identity_check(self->log(), self->branch(), std::move(current_name), std::move(early),
                                                std::move(early_name))]() -> async::promise<void> {
            if (read_first) {
                if (auto reading = read_first->take()) {
                    return std::move(*reading).then(check, async::continuation_target::any_thread());
                }
            }
            return check();
        };
    }

    // Takes every pending change of the container into the commit; the
    // columns' operations come once their writes are done. Under the
    // container's lock.
    std::vector<async::promise<operation_list>> take_pending_locked()
    {
        // A fold commits while the overlay shows the staged rows it has not
        // yet appended: the commit sees the stored rows alone.
        impl::overlay_run_set_aside aside(*self);
        if (changes_rows_by_id_locked()) {
            install_row_id_remap(*transaction);
        }
        note_open_segment_locked();
        note_unique_columns_locked();
        writes_are_short = commit_writes_are_short(self->columns());
        return take_changes_locked();
    }

    // Whether the commit changes rows it names by their ids (deletions,
    // updates, operations holding ids), which must then follow the state
    // the log puts the commit after. Under the container's lock.
    [[nodiscard]] bool changes_rows_by_id_locked() const
    {
        bool changes = !self->pending_deletions_.empty();
        for_each_writable_column(self->columns(),
                                 [&](const column& c) { changes = changes || c.has_pending_updates(); });
        const auto& pending = self->pending_operations_;
        return changes ||
               std::any_of(pending.begin(), pending.end(), [](const auto& op) { return holds_row_ids(*op); });
    }

    // Notes the open segment of appended rows, which the commit closes: its
    // end in the open block and the positions of its rows. Under the
    // container's lock.
    void note_open_segment_locked()
    {
        auto& ids = self->row_ids();
        segment = ids.current_segment();
        if (segment == impl::row_id_index::no_segment) {
            return;
        }
        segment_end = self->open_block_end();
        segment_rows = ids.runs().back().count;
        end = ids.size();
        begin = end - std::min<std::uint64_t>(end, segment_rows);
    }

    // Notes the unique columns whose new rows the commit checks, and which
    // of them the commit creates. Under the container's lock.
    void note_unique_columns_locked()
    {
        const auto& pending = self->pending_operations_;
        unique = impl::collect_unique_columns(*self, self->pending_deletions_);
        for (auto& info : unique) {
            info.created_in_commit = std::any_of(pending.begin(), pending.end(), [&](const auto& op) {
                const auto* created = dynamic_cast<const impl::create_column_op*>(op.get());
                return created != nullptr && created->id == info.column_id;
            });
        }
    }

    // Moves the pending operations and deletions into the commit, has each
    // writable column hand over what it holds, and closes the open segment.
    // Under the container's lock.
    std::vector<async::promise<operation_list>> take_changes_locked()
    {
        auto& pending = self->pending_operations_;
        pending_taken = pending.size();
        for (auto& op : pending) {
            transaction->operations.push_back(std::move(op));
        }
        pending.clear();
        std::vector<async::promise<operation_list>> contributions;
        for_each_writable_column(self->columns(), [&](column& c) {
            c.flush_pending(true);
            if (c.type().is_sequence()) {
                c.sequence_values().reset();
            }
            contributions.push_back(c.take_commit_operations(commit_id, segment, segment_end));
        });
        if (segment != impl::row_id_index::no_segment) {
            self->row_ids().close_segment();
        }
        deletions = std::exchange(self->pending_deletions_, {});
        self->own_commit_taken_locked();
        return contributions;
    }

    // Whether the commit is handed to the log while its datafiles are
    // written, so that its id is claimed meanwhile: a commit of appended
    // rows. One that checks unique columns first claims nothing before its
    // check: a duplicate among its own rows leaves no trace in the log.
    // Only a commit whose writes are short claims early: its claimed id
    // makes every other writer of the branch wait for its commit file, and
    // one that waits longer than it waits for a claimed id marks the id as
    // abandoned.
    [[nodiscard]] bool claims_id_early() const noexcept
    {
        return segment != impl::row_id_index::no_segment && unique.empty() && writes_are_short;
    }

    // Settles once the transaction's operations are made: the columns'
    // operations joined to it once their writes are done, and the unique
    // columns checked.
    static async::promise<void> make_operations(std::shared_ptr<pending_commit_state> state,
                                                std::vector<async::promise<operation_list>> contributions,
                                                async::continuation_target steps)
    {
        return async::when_all(std::move(contributions), steps)
            .then(
                [state, steps](std::vector<operation_list> lists) {
                    state->add_column_operations(std::move(lists));
                    return check_unique_columns(state, steps);
                },
                steps);
    }

    // Adds the columns' operations, then the deletions, to the transaction.
    void add_column_operations(std::vector<operation_list> lists)
    {
        auto& ops = transaction->operations;
        for (auto& list : lists) {
            for (auto& op : list) {
                ops.push_back(std::move(op));
            }
        }
        if (!deletions.empty()) {
            ops.push_back(std::make_unique<impl::delete_rows_op>(deletions));
        }
    }

    // Checks the rows the commit adds to unique columns among themselves,
    // and has the log check them against the state it puts the commit
    // after.
    static async::promise<void> check_unique_columns(std::shared_ptr<pending_commit_state> state,
                                                     async::continuation_target steps)
    {
        if (state->unique.empty()) {
            return async::make_fulfilled_void();
        }
        std::vector<async::promise<nd::array>> reads;
        if (state->begin < state->end) {
            for (const auto& info : state->unique) {
                const auto view = state->self->column_by_id(info.column_id);
                reads.push_back(view->request_range(static_cast<std::int64_t>(state->begin),
                                                    static_cast<std::int64_t>(state->end), {}, nullptr));
            }
        }
        return async::when_all(std::move(reads), steps)
            .then(
                [state](std::vector<nd::array> values) {
                    for (std::size_t i = 0; i < values.size(); ++i) {
                        state->unique[i].new_values = std::move(values[i]);
                    }
                    impl::check_commit_uniqueness(state->unique);
                    impl::install_uniqueness_validation(
                        *state->transaction, std::make_shared<const impl::unique_columns>(state->unique),
                        state->deletions, state->self->log(), state->self->branch(), state->self->reader_cache());
                },
                steps);
    }

    // Hands the transaction to the log once `made` (the writes and checks
    // that make its operations) has settled.
    static async::promise<std::string> submit_once_made(std::shared_ptr<pending_commit_state> state,
                                                        async::promise<void> made, async::continuation_target steps)
    {
        return std::move(made).then(
            [state] {
                state->note_operations_made();
                return state->submit();
            },
            steps);
    }

    // Settles as the commit `committed` ends: a failed commit gives back
    // what it took; a durable one is settled in the columns, then its
    // indexes are built and the handle takes it in.
    static async::promise<void> finish(std::shared_ptr<pending_commit_state> state,
                                       async::promise<std::string> committed, bool sole_writer,
                                       async::continuation_target steps)
    {
        auto [handle, result] = async::make_promise_handle<void>();
        std::move(committed).then(
            [state, sole_writer, steps, handle = handle](async::result<std::string>&& outcome) mutable {
                if (!outcome.has_value()) {
                    state->give_back();
                    if (outcome.has_exception()) {
                        handle.set_exception(outcome.exception());
                    } else {
                        handle.cancel();
                    }
                    return;
                }
                state->settle_columns(outcome.value());
                auto after =
                    after_durable_commit(state, sole_writer ? outcome.value() : std::string(), outcome.value(), steps);
                if (after.holds_value()) {
                    handle.set_value();
                    return;
                }
                std::move(after).then(
                    [state, handle](async::result<void>&& done) { async::settle_as_done(handle, done); }, steps);
            },
            steps);
        return std::move(result);
    }

    // The commit `stored` is durable: the columns forget what it took
    // before anything else asks whether changes are pending, and the
    // container notes it as its own.
    void settle_columns(const std::string& stored)
    {
        auto& container = *self;
        container.with_state([&] {
            bool settled = true;
            for_each_writable_column(container.columns(), [&](column& c) {
                try {
                    c.settle_after_commit(commit_id);
                } catch (const std::exception& e) {
                    settled = false;
                    base::log_warning("morvenic", "Settling column '{}' after a commit failed: {}", c.name(), e.what());
                }
            });
            // A column that failed to settle sends the next refresh through
            // the whole rebuild.
            container.own_commit_settled_locked(stored, segment, only_row_blocks, pending_taken,
                                                settled && !container.has_uncommitted_changes_locked());
        });
    }

    // The steps after the durable commit `stored`: the index build, then
    // the refresh (`stem`: the commit's stem for a sole writer, else empty).
    static async::promise<void> after_durable_commit(std::shared_ptr<pending_commit_state> state, std::string stem,
                                                     std::string stored, async::continuation_target steps)
    {
        // The data commit is durable whatever the index build after it does:
        // a failed build is its own outcome, logged, and the blocks it missed
        // are built by the next build.
        auto built = state->self->run_index_build_after_commit();
        if (built.holds_value() && state->self->is_unshared()) {
            // Nothing to build (or built where it stands) for a container
            // whose steps run where they complete: the refresh follows here.
            built.get();
            return refresh_after_commit(state, stem, stored, steps);
        }
        return tolerate_failure_after_commit(std::move(built), "The index build", steps)
            .then([state, steps, stem = std::move(stem),
                   stored = std::move(stored)] { return refresh_after_commit(state, stem, stored, steps); },
                  steps);
    }

    // Catches the handle up with the branch after its durable commit
    // `stored`, unless other transactions of the log are open.
    static async::promise<void> refresh_after_commit(const std::shared_ptr<pending_commit_state>& state,
                                                     const std::string& stem, const std::string& stored,
                                                     async::continuation_target steps)
    {
        auto& container = *state->self;
        if (container.log()->has_open_transactions()) {
            return async::make_fulfilled_void();
        }
        // With no other writer, the state the commit installed is the
        // branch's newest: it is taken without reading the log.
        auto refreshed = [&]() -> async::promise<bool> {
            try {
                return stem.empty() ? container.refresh() : container.refresh_after_sole_commit(stem);
            } catch (...) {
                return async::make_error_promise<bool>(std::current_exception());
            }
        }();
        if (refreshed.holds_value()) {
            return async::make_fulfilled_void();
        }
        return take_in_commit_if_refresh_fails(
            std::move(refreshed).then([](bool) {}, async::continuation_target::any_thread()), state->self, stored,
            steps);
    }

    // Puts everything the commit took back into the container, in front of
    // what was recorded meanwhile: the pending operations, the deletions,
    // the segment and the rows and updates the columns took. The block,
    // update and delete operations the commit built are dropped (their
    // datafiles stay unreferenced); the next commit builds them again and
    // checks them again. The transaction's place in the log's queue is
    // settled with an empty commit.
    void give_back()
    {
        self->with_state([&] {
            impl::overlay_run_set_aside aside(*self);
            operation_list restored;
            const auto taken = std::min(pending_taken, transaction->operations.size());
            for (std::size_t i = 0; i < taken; ++i) {
                auto& op = transaction->operations[i];
                auto* data_op = dynamic_cast<impl::data_container_operation*>(op.get());
                if (data_op != nullptr) {
                    op.release();
                    restored.emplace_back(data_op);
                }
            }
            transaction->operations.clear();
            for (auto& op : self->pending_operations_) {
                restored.push_back(std::move(op));
            }
            self->pending_operations_ = std::move(restored);
            for (const auto& [first, count] : deletions.runs()) {
                self->pending_deletions_.insert_range(first, first + count);
            }
            auto& ids = self->row_ids();
            if (segment != impl::row_id_index::no_segment) {
                if (ids.current_segment() == impl::row_id_index::no_segment && !ids.runs().empty() &&
                    ids.runs().back().segment == segment) {
                    ids.reopen_segment(segment);
                } else {
                    // Rows were appended in a new segment while the commit
                    // ran; the failed segment's rows cannot join it.
                    base::log_error("morvenic",
                                    "A failed commit could not give back {} appended rows: rows were appended "
                                    "while it ran",
                                    segment_rows);
                    const auto first = impl::row_id_index::make_row_id(segment, 0);
                    impl::row_id_range_set gone;
                    gone.insert_range(first, first + segment_end);
                    ids.erase(gone);
                }
            }
            for_each_writable_column(self->columns(), [&](column& c) { c.restore_after_failed_commit(commit_id); });
            // Columns added while the commit ran start after the block's rows.
            const auto block_end = self->open_block_end();
            for_each_writable_column(self->columns(), [&](column& c) { c.join_open_block(block_end); });
            self->own_commit_failed_locked();
        });
        transaction->on_snapshot.reset();
        transaction->check_snapshot.reset();
        if (!submitted) {
            async::detach(self->log()->commit(transaction));
        }
    }
};

async::promise<void> data_container::create_transaction(const std::optional<std::string>& message)
{
    return commit_pending(message, false, false);
}

async::promise<void> data_container::create_sole_writer_transaction(const std::optional<std::string>& message,
                                                                    bool new_branch)
{
    return commit_pending(message, true, new_branch);
}

async::promise<void> data_container::create_transaction_beside(async::promise<void> records_read,
                                                               const std::optional<std::string>& message)
{
    return commit_pending(message, false, false, std::move(records_read));
}

async::promise<void> data_container::commit_pending(const std::optional<std::string>& message, bool sole_writer,
                                                    bool new_branch, std::optional<async::promise<void>> records_read)
{
    auto state = std::make_shared<pending_commit_state>();
    state->self = std::static_pointer_cast<data_container>(base_handle());
    state->transaction = log()->begin_transaction(branch());
    auto& t = *state->transaction;
    if (message && !message->empty()) {
        t.message = message;
    }
    t.sole_writer = sole_writer;
    t.new_branch = new_branch;
    t.unshared = is_unshared();
    state->compacts = compaction_mode() != compaction_mode::off;
    state->install_claim_checks(std::move(records_read));
    // The steps below run on the main queue, or where their work completes
    // for an unshared container.
    const auto steps = steps_target();
    auto contributions = with_state([&] { return state->take_pending_locked(); });
    auto made = pending_commit_state::make_operations(state, std::move(contributions), steps);
    // Operations an unshared container has already made (their writes
    // answered where they were asked) leave nothing to claim the id beside.
    const bool claims_early = state->claims_id_early() && !(is_unshared() && made.is_ready());
    auto committed = claims_early ? pending_commit_state::submit_while_made(state, std::move(made), steps)
                                  : pending_commit_state::submit_once_made(state, std::move(made), steps);
    return pending_commit_state::finish(std::move(state), std::move(committed), sole_writer, steps);
}

} // namespace morvenic
