// Rebuilding a branch onto clean data: its rows are read through its
// writable container, written into a new branch id, committed there, and
// the branch name is then rebound to the new id. Nothing of the old id is
// touched.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/result.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/progress_bar.hpp"
#include "base/random.hpp"
#include "morvenic/column/appendable_rows.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic/wal/wal_lease.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic {

using async::targets::here;

namespace {

// Rows are copied this many at a time, one batch after another.
constexpr std::uint64_t rebuild_batch_rows = 1000;
// How many more times the rebuild checks, a second apart, for another
// writer's fold lease before it folds regardless.
constexpr std::int32_t fold_lease_checks = 30;

struct rebuild_state {
    std::shared_ptr<dataset> ds;
    std::string branch_name;
    std::string old_id;
    std::string new_id;
    std::shared_ptr<data_container> source;
    std::shared_ptr<data_container> target;
    std::uint64_t rows = 0;
    std::uint64_t batches = 0;
    std::shared_ptr<base::progress_bar> bar;
    // The first commit id of the old id that was never claimed, once its
    // claims are closed.
    std::optional<std::uint32_t> closed_at;
};

void advance_bar(base::progress_bar& bar, float fraction)
{
    if (bar.fraction < 1.0f) {
        bar.fraction = std::max(bar.fraction, fraction);
        if (base::progress_bar::on_terminal()) {
            bar.render();
        }
    }
}

async::promise<void> copy_one_batch(std::shared_ptr<rebuild_state> state, std::uint64_t k);

// Copies batch `k` and chains the next one behind it.
async::promise<void> copy_batch(std::shared_ptr<rebuild_state> state, std::uint64_t k)
{
    if (k == state->batches) {
        return async::make_fulfilled_void();
    }
    // Each batch refreshes the marker, so that a long copy keeps other
    // writers' folds off the branch until it is done.
    return impl::write_rebuild_marker(state->source).then([state, k]() { return copy_one_batch(state, k); }, here());
}

async::promise<void> copy_one_batch(std::shared_ptr<rebuild_state> state, std::uint64_t k)
{
    const auto start = static_cast<std::int64_t>(k * rebuild_batch_rows);
    const auto end = static_cast<std::int64_t>(std::min((k + 1) * rebuild_batch_rows, state->rows));
    const auto count = state->source->column_count();
    std::vector<std::string> names;
    std::vector<async::promise<nd::array>> reads;
    names.reserve(static_cast<std::size_t>(count));
    reads.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const auto column = state->source->get_column(i);
        names.push_back(column->name());
        const auto length = column->size();
        reads.push_back(column->request_range(std::min(start, length), std::min(end, length), {}, nullptr));
    }
    return async::when_all(std::move(reads))
        .then(
            [state, names = std::move(names)](std::vector<nd::array> values) {
                heimdall::dataset::row_values rows;
                for (std::size_t i = 0; i < values.size(); ++i) {
                    rows.emplace(names[i], impl::appendable_rows(values[i]));
                }
                return state->target->append_rows(std::move(rows));
            },
            here())
        .then(
            [state, k]() {
                advance_bar(*state->bar, static_cast<float>(k + 1) / static_cast<float>(state->batches));
                return copy_batch(state, k + 1);
            },
            here());
}

async::promise<void> copy_rows(std::shared_ptr<rebuild_state> state)
{
    state->rows = state->source->row_count();
    if (state->rows == 0) {
        base::log_info("morvenic", "No rows to copy");
        return async::make_fulfilled_void();
    }
    base::log_info("morvenic", "Starting to copy {} rows in batches", state->rows);
    state->batches = (state->rows + rebuild_batch_rows - 1) / rebuild_batch_rows;
    state->bar = std::make_shared<base::progress_bar>("Copying rows", 0);
    return copy_batch(state, 0).then(
        [state]() {
            advance_bar(*state->bar, 1.0f);
            base::log_info("morvenic", "Finished copying {} rows, committing changes", state->rows);
            return state->target->create_transaction(std::string("Rebuilt branch: data copied"));
        },
        here());
}

async::promise<void> create_target(std::shared_ptr<rebuild_state> state)
{
    state->new_id = base::random_string(32, "0123456789abcdef");
    base::log_info("morvenic", "Generated new branch ID '{}' for clean data (old ID: '{}')", state->new_id,
                   state->old_id);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto record = std::make_shared<branch>(state->new_id, state->branch_name, now, std::nullopt,
                                           std::weak_ptr<dataset_view>(state->ds));
    base::log_info("morvenic", "Creating data container for new branch ID '{}'", state->new_id);
    return data_container::create(std::move(record), state->ds->log)
        .then(
            [state](std::shared_ptr<data_container> target) {
                state->target = target;
                target->set_indexing_mode(indexing_mode::automatic);
                const auto count = state->source->column_count();
                base::log_info("morvenic", "Copying schema with {} columns", count);
                for (std::int32_t i = 0; i < count; ++i) {
                    // A default value of the source column is not carried over.
                    const auto column = state->source->get_column(i);
                    target->create_column(column->name(), column->type());
                }
                base::log_info("morvenic", "Schema copied successfully, committing");
                return target->create_transaction(std::string("Rebuilt branch: schema created"));
            },
            here());
}

async::promise<void> switch_id(std::shared_ptr<rebuild_state> state)
{
    base::log_info("morvenic", "Successfully copied all data to new branch ID '{}'", state->new_id);
    base::log_info("morvenic", "Changing branch '{}' ID from '{}' to '{}'", state->branch_name, state->old_id,
                   state->new_id);
    // Branch and tag changes commit under the "meta_ops" lock: holding it
    // here keeps a record naming the old id from landing between the
    // listing and the rewrite of the meta commits.
    return impl::acquire_meta_ops_lock(state->ds)
        .then(
            [state](std::shared_ptr<impl::meta_ops_lease> held) {
                return state->ds->log->change_branch_id(state->branch_name, state->old_id, state->new_id)
                    .then([held]() {}, here());
            },
            here())
        .then(
            [state]() {
                base::log_info("morvenic",
                               "Branch '{}' now points to clean data (ID: '{}').\nOld corrupted data remains in "
                               "folder '{}' (orphaned).",
                               state->branch_name, state->new_id, state->old_id);
            },
            here());
}

// Folds the source's staged write-ahead-log rows into ordinary rows of the
// branch under the rebuild marker, once no other writer's fold holds the
// lease, so that the copy takes them.
async::promise<void> fold_staged_rows(std::shared_ptr<rebuild_state> state)
{
    return impl::write_rebuild_marker(state->source)
        .then([state]() { return impl::wait_for_fold_lease(state->source, fold_lease_checks); }, here())
        .then([state]() { return impl::fold_staged_wal(state->source, true); }, here())
        .then(
            [state](bool) {
                // The copy takes committed rows only. Entries published after
                // the fold listed the log stay staged in the branch's folder,
                // where the rebuilt branch finds them; copied as overlay rows
                // as well, they would be there twice.
                impl::switch_wal_reading(*state->source, false);
                impl::drop_wal_overlay(*state->source);
            },
            here());
}

// Closes the old id's commit claims, waits for the commits claimed before
// (stored, or marked abandoned by the wait), and reads the source again, so
// that the copy holds every commit the old id will ever have: writers wait
// at their claim until the switch moves them to the new id, or until a
// failed rebuild opens the claims again.
async::promise<void> close_old_id(std::shared_ptr<rebuild_state> state)
{
    const auto& mgr = state->ds->log->manager();
    if (!mgr->writer) {
        throw morvlog::read_only_exception("change_branch_id");
    }
    return morvlog::close_commit_claims(mgr->writer, state->old_id)
        .then(
            [state, mgr](std::uint32_t next) {
                state->closed_at = next;
                return morvlog::impl::wait_for_predecessors(mgr, state->old_id, next);
            },
            here())
        .then([state]() { return state->source->refresh(); }, here())
        .then(
            [state](bool) {
                // Rows are copied as the source shows them now; its write-ahead
                // log stays staged (see `fold_staged_rows`).
                impl::drop_wal_overlay(*state->source);
            },
            here());
}

// After a failure, opens the old id's claims again when they were closed; a
// failure to open them is logged beside the rebuild's own error.
async::promise<void> reopen_old_id(std::shared_ptr<rebuild_state> state)
{
    if (!state->closed_at) {
        return async::make_fulfilled_void();
    }
    const auto& mgr = state->ds->log->manager();
    auto [handle, out] = async::make_promise_handle<void>();
    morvlog::reopen_commit_claims(mgr->writer, state->old_id, *state->closed_at)
        .then(
            [state, handle = handle](async::result<void>&& r) mutable {
                if (r.has_exception()) {
                    base::log_error("morvenic", "Could not open the commits of branch id '{}' again: {}", state->old_id,
                                    base::exception_text(r.exception()));
                }
                handle.set_value();
            },
            here());
    return std::move(out);
}

// Removes the marker whichever way `body` ended, then ends as it did.
async::promise<void> remove_marker_after(std::shared_ptr<rebuild_state> state, async::promise<void> body)
{
    auto [handle, out] = async::make_promise_handle<void>();
    std::move(body).then(
        [state, handle = handle](async::result<void>&& outcome) mutable {
            auto reopened = outcome.has_value() ? async::make_fulfilled_void() : reopen_old_id(state);
            std::move(reopened)
                .then([state]() { return impl::remove_rebuild_marker(state->source); }, here())
                .then([handle, outcome = std::move(outcome)](
                          async::result<void>&&) mutable { async::settle_as_done(handle, outcome); },
                      here());
        },
        here());
    return std::move(out);
}

} // namespace

async::promise<void> dataset::rebuild_branch(std::shared_ptr<dataset> ds, std::shared_ptr<branch> branch,
                                             std::string branch_name,
                                             async::promise<std::shared_ptr<data_container>> source)
{
    auto state = std::make_shared<rebuild_state>();
    state->ds = std::move(ds);
    state->branch_name = std::move(branch_name);
    state->old_id = branch->id();
    return std::move(source).then(
        [state](std::shared_ptr<data_container> opened) {
            state->source = opened;
            base::log_info("morvenic", "Checked out source branch '{}' with {} rows", state->branch_name,
                           opened->row_count());
            // Without the flag the fold would fold nothing.
            impl::switch_wal_reading(*opened, true);
            auto body = fold_staged_rows(state)
                            .then([state]() { return close_old_id(state); }, here())
                            .then([state]() { return create_target(state); }, here())
                            .then([state]() { return copy_rows(state); }, here())
                            .then([state]() { return switch_id(state); }, here());
            return remove_marker_after(state, std::move(body));
        },
        here());
}

} // namespace morvenic
