/*
 * Moves the rows logged in write-ahead-log entries into ordinary appended rows of a branch,
 * commits them, and then removes the log files that are no longer needed. An unforced fold first
 * checks whether it is due; then the lease is taken, the log is listed afresh and a plan is made,
 * from which entries that cannot be appended are taken out and set aside. The remaining entries
 * are appended in batches with one commit each, followed by the removal of files and the release
 * of the lease. Each step is a continuation of the one before, so the order of the chain is what
 * protects the data.
 */
#include "morvenic/wal/wal_fold.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_async.hpp"
#include "morvenic/wal/wal_damage.hpp"
#include "morvenic/wal/wal_lease.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "morvenic/wal/wal_logged_rows.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_published_rows.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic::impl {

namespace {

using entry_list = std::shared_ptr<std::vector<fold_input_entry>>;

// Appends the entries from `index` on, strictly one after another, and
// records for each how many rows it added.
async::promise<void> append_batch(const std::shared_ptr<data_container>& container, entry_list batch,
                                  std::shared_ptr<std::vector<std::uint64_t>> appended, std::size_t index)
{
    // By the end `appended` holds exactly one number per entry, in batch order; `fold_operation`
    // walks both lists by the same index.
    if (index >= batch->size()) {
        return async::make_fulfilled_void();
    }
    auto& entry = (*batch)[index];
    const bool has_rows = std::any_of(entry.columns.begin(), entry.columns.end(),
                                      [](const auto& column) { return column.second.size() > 0; });
    if (!has_rows) {
        // An entry without rows is not appended but still records its 0, or the counts of the
        // entries after it would shift.
        appended->push_back(0);
        return append_batch(container, std::move(batch), std::move(appended), index + 1);
    }
    // Counts the rows ahead of the overlay. An entry's share is the difference across its own
    // append: 100 before and 103 after means 3 rows. This holds only because no two entries of the
    // batch are appended at the same time.
    const auto stored_rows = [container] {
        return container->with_state([&] { return rows_before_overlay_locked(*container); });
    };
    const auto before = stored_rows();
    return container
        ->fold_staged_rows(logged_rows_as_published(*container, entry.columns), {entry.writer_id, entry.sequence})
        .then(
            [container, batch, appended, index, before, stored_rows]() mutable {
                appended->push_back(stored_rows() - before);
                return append_batch(container, std::move(batch), std::move(appended), index + 1);
            },
            async::continuation_target::any_thread());
}

// Where the batch's rows landed: consecutive rows of one entry that share a
// segment and follow each other's offsets make one record.
std::unique_ptr<fold_wal_op> fold_operation(data_container& container, const std::vector<fold_input_entry>& batch,
                                            const std::vector<std::uint64_t>& appended, std::uint64_t first_position)
{
    // The watermark of a writer is its highest sequence in the batch: sequences 3, 5 and 4 give 5.
    // Entries that added no rows count too, so they are covered as well.
    auto op = std::make_unique<fold_wal_op>();
    for (const auto& entry : batch) {
        auto& highest = op->watermarks.try_emplace(entry.writer_id, entry.sequence).first->second;
        highest = std::max(highest, entry.sequence);
    }
    container.with_state([&] {
        const auto& ids = container.row_ids();
        // The batch's rows landed one after another from `first_position`, so the position runs on
        // across entries and is not reset for each.
        auto position = first_position;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            // Started anew for each entry, so rows of two entries never share a record even when
            // they adjoin.
            std::optional<fold_wal_entry> run;
            for (std::uint64_t r = 0; r < appended[k]; ++r, ++position) {
                const auto id = ids.row_id_at(position);
                const auto segment = row_id_index::segment_of(id);
                const auto offset = row_id_index::offset_of(id);
                // Five rows at segment 4, offsets 8 and 9, then segment 5, offsets 0 to 2, make
                // two records: segment 4 from 8 with count 2, and segment 5 from 0 with count 3.
                if (run && run->block_id == segment && run->offset + run->count == offset) {
                    ++run->count;
                    continue;
                }
                if (run) {
                    op->entries.push_back(*run);
                }
                run = fold_wal_entry{batch[k].writer_id, batch[k].sequence, segment, offset, 1};
            }
            // Closes the last run, which the loop leaves open. An entry without rows has none.
            if (run) {
                op->entries.push_back(*run);
            }
        }
    });
    return op;
}

// Folds the entries from `start` on, one batch per commit, and calls itself for the rest once the
// commit is done. A failure in a later batch leaves the earlier ones committed.
async::promise<void> fold_batches(const std::shared_ptr<data_container>& container, entry_list entries,
                                  std::size_t start)
{
    const auto n = entries->size();
    if (start >= n) {
        return async::make_fulfilled_void();
    }
    const auto budget = container->with_state([&] { return wal_state_locked(*container).fold_rows_per_commit; });
    std::size_t end = start;
    std::uint64_t rows = 0;
    while (end < n) {
        rows += (*entries)[end].row_count;
        // The first entry is taken whatever its size, or an entry above the budget would stop all
        // progress. With a budget of 1000 and entries of 600, 300 and 200 rows, the sum reaches
        // 1100 at the third, which then starts the next batch. A budget below 1 sets no limit.
        if (end > start && budget >= 1 && rows > static_cast<std::uint64_t>(budget)) {
            break;
        }
        ++end;
    }
    auto batch = std::make_shared<std::vector<fold_input_entry>>();
    batch->reserve(end - start);
    std::optional<std::string> message;
    for (auto k = start; k < end; ++k) {
        // The commit gets one message: the last non-empty one in the batch, or none when all are
        // empty.
        if (!(*entries)[k].message.empty()) {
            message = (*entries)[k].message;
        }
        // Leaves an emptied entry behind in the shared list. Later batches start at `end` and
        // never look at it again.
        batch->push_back(std::move((*entries)[k]));
    }
    // Each entry's staged rows leave the overlay as the same rows arrive as
    // appended ones (see fold_staged_rows); the appended rows lie before the
    // overlay's.
    const auto first_position = container->with_state([&] { return rows_before_overlay_locked(*container); });
    auto appended = std::make_shared<std::vector<std::uint64_t>>();
    return append_batch(container, batch, appended, 0)
        .then(
            [container, batch, appended, first_position, message] {
                // Recorded after the last append, when all positions are known, and before the
                // transaction is created, so that the watermarks are committed along with the rows
                // they cover.
                container->record(fold_operation(*container, *batch, *appended, first_position));
                return container->create_transaction(message);
            },
            async::continuation_target::any_thread())
        .then([container, entries, end] { return fold_batches(container, entries, end); },
              async::continuation_target::any_thread());
}

async::promise<bool> run_plan(const std::shared_ptr<data_container>& container, fold_plan plan, bool force);

// Takes out of the plan, into its damaged entries, every entry whose rows
// the fold could not append (see `fold_refusal`), so that one bad entry
// neither fails every fold nor holds up the entries after it. The kept
// entries drop their file's bytes.
async::promise<fold_plan> check_foldable(const std::shared_ptr<data_container>& container, fold_plan plan);

// A column of an entry that this handle does not know may have been added
// by another one after this handle read its schema: the container reads the
// branch again before any entry is refused for it.
async::promise<fold_plan> refuse_unfoldable(const std::shared_ptr<data_container>& container, fold_plan plan)
{
    // One unknown column is enough to need the refresh, so the search stops at the first.
    const bool unknown = container->with_state([&] {
        for (const auto& entry : plan.entries) {
            for (const auto& [name, value] : entry.columns) {
                try {
                    (void)container->column_id_by_name_locked(name);
                } catch (const heimdall::column_does_not_exist&) {
                    return true;
                }
            }
        }
        return false;
    });
    if (!unknown) {
        return check_foldable(container, std::move(plan));
    }
    // The plan waits in a shared holder while the refresh runs. The check follows whether or not
    // the refresh brought anything new; a column still unknown is then judged like any other.
    auto held = std::make_shared<fold_plan>(std::move(plan));
    return container->refresh().then([container, held](bool) { return check_foldable(container, std::move(*held)); },
                                     async::continuation_target::any_thread());
}

async::promise<fold_plan> check_foldable(const std::shared_ptr<data_container>& container, fold_plan plan)
{
    std::vector<async::promise<std::optional<std::string>>> checks;
    checks.reserve(plan.entries.size());
    for (const auto& entry : plan.entries) {
        // The checks all start here without waiting for one another; their answers are matched to
        // the entries by index below.
        checks.push_back(fold_refusal(container, logged_rows_as_published(*container, entry.columns)));
    }
    auto held = std::make_shared<fold_plan>(std::move(plan));
    return async::when_all(std::move(checks))
        .then(
            [held](std::vector<std::optional<std::string>> refusals) {
                auto& plan = *held;
                std::vector<fold_input_entry> kept;
                std::set<std::string> refused_paths;
                for (std::size_t k = 0; k < plan.entries.size(); ++k) {
                    auto& entry = plan.entries[k];
                    if (refusals[k]) {
                        refused_paths.insert(entry.path);
                        // The file's bytes go along with the refused entry, since setting it aside
                        // writes them under the new name.
                        plan.damaged.push_back({entry.writer_id, entry.sequence, entry.path, std::move(*refusals[k]),
                                                std::move(entry.stored)});
                        continue;
                    }
                    // The bytes were kept in case of a refusal; dropping them here frees the
                    // memory before the rows are appended.
                    entry.stored = {};
                    kept.push_back(std::move(entry));
                }
                plan.entries = std::move(kept);
                // Folded paths are deleted after the commits as files whose rows have been stored,
                // which is not true of a refused entry. With A, B and C planned and B refused, A
                // and C stay in both lists and B is left to the damaged ones.
                std::erase_if(plan.folded_paths, [&](const std::string& p) { return refused_paths.contains(p); });
                return std::move(plan);
            },
            async::continuation_target::any_thread());
}

// Damaged entries leave the WAL before the fold commits anything.
async::promise<bool> set_aside_then_run(const std::shared_ptr<data_container>& container, fold_plan plan, bool force)
{
    if (plan.damaged.empty()) {
        return run_plan(container, std::move(plan), force);
    }
    auto damaged = std::move(plan.damaged);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the plan
    // travels on.
    plan.damaged.clear();
    auto held = std::make_shared<fold_plan>(std::move(plan));
    return set_aside_damaged_wal_entries(container, std::move(damaged))
        .then([container, held, force] { return run_plan(container, std::move(*held), force); },
              async::continuation_target::any_thread());
}

// Carries out a checked plan and releases the lease at the end of either path. The result tells
// whether there were entries to fold, not whether files were removed.
async::promise<bool> run_plan(const std::shared_ptr<data_container>& container, fold_plan plan, bool force)
{
    if (plan.entries.empty()) {
        // Nothing folded: the lease goes at once. Left to expire, it would
        // refuse every fold of the branch for its lifetime, and the forced
        // fold that tag, branch and index requests run first would do that
        // each time.
        return fold_gc(container, std::move(plan.stale_paths), force)
            .then([container] { return release_fold_lease(container); }, async::continuation_target::any_thread())
            .then([] { return false; }, async::continuation_target::any_thread());
    }
    auto entries = std::make_shared<std::vector<fold_input_entry>>(std::move(plan.entries));
    std::vector<std::string> obsolete = std::move(plan.folded_paths);
    obsolete.insert(obsolete.end(), std::make_move_iterator(plan.stale_paths.begin()),
                    std::make_move_iterator(plan.stale_paths.end()));
    // Files are removed only after every batch is committed; removed earlier, a failed commit
    // would lose their rows. The lease is released last, so it also covers the removal.
    return fold_batches(container, entries, 0)
        .then([container, obsolete = std::move(obsolete),
               force]() mutable { return fold_gc(container, std::move(obsolete), force); },
              async::continuation_target::any_thread())
        .then([container] { return release_fold_lease(container); }, async::continuation_target::any_thread())
        .then([] { return true; }, async::continuation_target::any_thread());
}

// The fold's outcome, once the lease is released after a failure: a failed
// fold left holding it would keep every other writer's fold off the branch
// until it expired.
async::promise<bool> release_lease_on_failure(const std::shared_ptr<data_container>& container,
                                              async::promise<bool> fold)
{
    // The outcome is passed on through a separate handle because it has to wait for the release,
    // which is itself asynchronous.
    auto [handle, out] = async::make_promise_handle<bool>();
    std::move(fold).then(
        [container, handle = handle](async::result<bool>&& outcome) mutable {
            // On success `run_plan` has already released the lease.
            if (outcome.has_value()) {
                handle.set_value(outcome.value());
                return;
            }
            // The result of the release is ignored: the caller gets the fold's own error or
            // cancellation, not one from the cleanup.
            release_fold_lease(container).then(
                [handle, outcome = std::move(outcome)](async::result<void>&&) mutable {
                    if (outcome.has_exception()) {
                        handle.set_exception(outcome.exception());
                    } else {
                        handle.cancel();
                    }
                },
                async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
    return std::move(out);
}

// Lease, fresh listing, plan and its execution.
async::promise<bool> fold_under_lease(const std::shared_ptr<data_container>& container, bool force)
{
    return acquire_fold_lease(container, force)
        .then(
            [container, force](bool acquired) -> async::promise<bool> {
                // Not getting the lease is no error; the fold simply reports that it did nothing.
                if (!acquired) {
                    return async::make_fulfilled_promise(false);
                }
                // Asked again because the setting may have changed while the lease was being
                // acquired. An empty plan has no files to collect, so `run_plan` just releases the
                // lease and answers false.
                if (!container->wal_read_enabled()) {
                    return run_plan(container, fold_plan{}, force);
                }
                // The log is listed again under the lease, since another fold may have changed it
                // after the check that found this one due. A failed listing is handed to
                // `select_fold_inputs` as well, not passed over.
                auto plan = after_settled(list_wal_directory(wal_path(*container), container->dataset_reader()),
                                          [container, force](async::result<wal_listing>&& listing) {
                                              return select_fold_inputs(container, std::move(listing), force);
                                          });
                // Wraps the whole chain from the listing on, so a failure at any of these steps
                // gives the lease back.
                return release_lease_on_failure(
                    container,
                    std::move(plan)
                        .then([container](fold_plan made) { return refuse_unfoldable(container, std::move(made)); },
                              async::continuation_target::any_thread())
                        .then([container,
                               force](fold_plan made) { return set_aside_then_run(container, std::move(made), force); },
                              async::continuation_target::any_thread()));
            },
            async::continuation_target::any_thread());
}

} // namespace

// Answers true when entries were folded, and false when reading the log is off, the fold is not
// due or the lease is not to be had. A forced fold skips the marker and due checks but still needs
// the lease.
async::promise<bool> fold_staged_wal(const std::shared_ptr<data_container>& container, bool force)
{
    if (!container->wal_read_enabled()) {
        return async::make_fulfilled_promise(false);
    }
    // The fold commits through this same container, so pending changes would mix with its own.
    // This is thrown directly, before there is a promise to fail.
    if (container->has_uncommitted_changes()) {
        throw std::runtime_error("Cannot fold WAL with uncommitted changes");
    }
    if (force) {
        return fold_under_lease(container, true);
    }
    return rebuild_marker_fresh(container).then(
        [container](bool fresh) -> async::promise<bool> {
            if (fresh) {
                return async::make_fulfilled_promise(false);
            }
            auto due = after_settled(list_wal(container), [container](async::result<wal_listing>&& listing) {
                return check_fold_due(container, std::move(listing));
            });
            return std::move(due).then(
                [container](bool is_due) -> async::promise<bool> {
                    if (!is_due) {
                        return async::make_fulfilled_promise(false);
                    }
                    return fold_under_lease(container, false);
                },
                async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
}

// Starts all removals at once and turns the outcome of each into success, so a file that cannot be
// removed neither stops the others nor fails the caller. `paths` is read only before the function
// returns and need not be kept alive by the caller.
async::promise<void> remove_wal_files(const std::shared_ptr<data_container_base>& container,
                                      const std::vector<std::string>& paths)
{
    auto writer = container->dataset_writer();
    std::vector<async::promise<void>> removals;
    removals.reserve(paths.size());
    for (const auto& path : paths) {
        removals.push_back(
            after_settled(writer->remove(path), [](async::result<bool>&&) { return async::make_fulfilled_void(); }));
    }
    return async::when_all(std::move(removals));
}

// Removes log files after a fold, unless there are signs that they should stay. A forced call
// skips both checks, the rebuild marker and the branch id.
async::promise<void> fold_gc(const std::shared_ptr<data_container_base>& container, std::vector<std::string> paths,
                             bool force)
{
    if (paths.empty()) {
        return async::make_fulfilled_void();
    }
    if (force) {
        return remove_wal_files(container, paths);
    }
    auto shared_paths = std::make_shared<std::vector<std::string>>(std::move(paths));
    return rebuild_marker_fresh(container).then(
        [container, shared_paths](bool fresh) -> async::promise<void> {
            if (fresh) {
                return async::make_fulfilled_void();
            }
            const auto& branch = container->branch();
            return after_settled(
                container->log()->find_branch_id(branch->name(), 0),
                [container, shared_paths](async::result<std::optional<std::string>>&& found) -> async::promise<void> {
                    // When the current branch id cannot be learned the files are kept, because a
                    // removal cannot be undone.
                    if (!found.has_value()) {
                        return async::make_fulfilled_void();
                    }
                    const auto& current = found.value();
                    const auto& branch = container->branch();
                    // Only an id that is present and different stops the removal; a lookup that
                    // succeeds without finding an id lets it go ahead.
                    if (current && *current != branch->id()) {
                        base::log_info("morvenic",
                                       "fold GC skipped: branch id swapped, folding handle is stale (branch '{}', "
                                       "folded-into id '{}', current id '{}')",
                                       branch->name(), branch->id(), *current);
                        return async::make_fulfilled_void();
                    }
                    return remove_wal_files(container, *shared_paths);
                });
        },
        async::continuation_target::any_thread());
}

} // namespace morvenic::impl
