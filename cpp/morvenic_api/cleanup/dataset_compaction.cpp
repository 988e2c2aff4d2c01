// The compactions of a writable dataset's branches: the light compaction of
// the open branch on request, and the heavy compaction of a named branch.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async/post_to_main_queue.hpp"
#include "async/result.hpp"
#include "base/logger.hpp"
#include "morvenic/compaction/light_compaction.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic_api {

namespace {

using async::targets::here;
using async::targets::main_queue;

// Shared by both compactions: compact() checks before it begins its transaction, heavy_compact()
// once it has the lock and the branch's container.
constexpr const char* uncommitted_changes = "Cannot compact with uncommitted changes";

// Refuses a branch with a parent, and one that other branches start from.
void check_swappable(const morvenic::dataset& ds, const std::shared_ptr<morvenic::branch>& b, const std::string& name)
{
    // This cheap test on the branch itself comes before the walk over the live branches, so a
    // branch with both a parent and children is reported for its parent.
    if (b->base()) {
        throw morvlog::branch_has_parent_exception(name);
    }
    for (const auto& [id, other] : ds.branches()->live) {
        if (other == b) {
            continue;
        }
        // Both the base and the branch pointer inside it may be empty, so each is tested before
        // the id is read. Parents are matched by id, not by pointer.
        const auto parent = other->base();
        if (parent && parent->first && parent->first->id() == b->id()) {
            throw morvlog::branch_has_children_exception(name);
        }
    }
}

} // namespace

// Commits a forced transaction with the container's compactor on the main queue, then refreshes
// the container. The caller's promise is settled by hand through a handle, after the refresh and
// not after the commit, so a caller that waits for it finds the container already refreshed.
async::promise<void> dataset::compact()
{
    // Recorded at the call, before the work is queued, so a compaction that is refused or fails
    // later is in the debug log as well.
    if (is_logging()) {
        debug_log::record(*this, "compact", icm::json::object({}));
    }
    // The dataset state and the container are taken at the call and held by value, so the queued
    // work acts on the container that was open then.
    return async::post_to_main_queue([ds = dataset_state_, c = container()]() -> async::promise<void> {
        try {
            if (c->has_uncommitted_changes()) {
                throw std::runtime_error(uncommitted_changes);
            }
            // Begun after the check above, so a refusal for uncommitted changes leaves no
            // transaction behind.
            auto t = c->log()->begin_forced_transaction(c->branch(), true);
            t->message = "Compact";
            // `handle` and `result` are two ends of one promise: `result` is returned at once, and
            // `handle` is settled by the last continuation. Both continuations take an
            // async::result, so a failed commit or refresh also reaches them; one that took plain
            // values would leave the caller waiting on failure.
            auto [handle, result] = async::make_promise_handle<void>();
            c->log()
                ->commit(t, c->make_compactor())
                .then(
                    [ds, c, handle = handle](async::result<std::string>&& committed) {
                        // The dataset's branches live as long as the dataset:
                        // the chain holds it until the refresh has settled,
                        // or a caller that let its dataset go would find the
                        // branch deleted under the refresh.
                        morvenic::impl::refresh_after_compaction(c, std::move(committed))
                            .then([ds, handle](
                                      async::result<void>&& refreshed) { async::settle_as_done(handle, refreshed); },
                                  here());
                    },
                    main_queue());
            // A structured binding is not moved by a plain return, so the move has to be spelled
            // out.
            return std::move(result);
        } catch (...) {
            return async::make_error_promise<void>(std::current_exception());
        }
    });
}

// Runs as one chain: find and check the branch, count its commits, take the "vacuum" lock, get a
// container, fold staged entries, compact, release the lock, and report. Each step starts when the
// one before it has succeeded, so the order of the continuations is what keeps the compaction
// inside the lock.
async::promise<std::string> dataset::heavy_compact(const std::string& branch_name)
{
    auto ds = dataset_state_;
    // Held through the chain, so that the open branch can be compacted through the container the
    // dataset already uses.
    auto open = container();
    try {
        auto b = morvenic::branches(ds).find_branch(branch_name);
        // Checked before the snapshot is loaded or the lock taken, so a refused branch costs no
        // storage work here.
        check_swappable(*ds, b, branch_name);
        return ds->log->load_snapshot(b).then(
            [ds, open, b, branch_name](std::shared_ptr<morvlog::snapshot> snapshot) -> async::promise<std::string> {
                const auto count = morvlog::active_commit_files(*snapshot);
                // Fewer than two commit files leave nothing to merge. A count of 1 resolves to
                // "already has 1 commit(s)" without taking the lock or opening a container, while
                // a count of 2 goes on.
                if (count < 2) {
                    return async::make_fulfilled_promise(
                        fmt::format("Branch '{}' already has {} commit(s), no compaction needed", branch_name, count));
                }
                base::log_info("morvenic", "Starting heavy compaction of branch '{}' ({} commits)", branch_name, count);
                return morvlog::lock::acquire(ds->log->manager()->writer, b->id(), "vacuum", morvlog::work_lock_lease())
                    .then(
                        [ds, open, b, branch_name](morvlog::lock held) {
                            // A lock that someone else has comes back as a value that is not held,
                            // not as a failure, so it must be turned into an error here or the
                            // compaction would run without it.
                            if (!held.held()) {
                                throw std::runtime_error(fmt::format(
                                    "Failed to acquire vacuum lock on branch '{}': another vacuum is in progress",
                                    branch_name));
                            }
                            // Shared by two continuations: the first captures it merely to keep it
                            // alive during the compaction, the last moves it into the release.
                            auto holder = std::make_shared<morvlog::lock>(std::move(held));
                            // The open branch must go through its own container, because a second
                            // one opened here would not show the uncommitted changes that the
                            // check below looks for. Another branch gets a container opened for
                            // this run.
                            auto container = open->branch()->id() == b->id()
                                                 ? async::make_fulfilled_promise(open)
                                                 : morvenic::dataset::open_branch_container(ds, b);
                            return std::move(container)
                                .then(
                                    [holder](std::shared_ptr<morvenic::data_container> c) {
                                        if (c->has_uncommitted_changes()) {
                                            throw std::runtime_error(uncommitted_changes);
                                        }
                                        // The fold's answer is dropped because compaction goes
                                        // ahead whether or not there was anything to fold, and so
                                        // that both arms have the type promise<void>. A fold that
                                        // fails stops the chain before the compaction.
                                        auto folded = c->wal_read_enabled()
                                                          ? morvenic::impl::fold_staged_wal(c, true).then([](bool) {})
                                                          : async::make_fulfilled_void();
                                        return std::move(folded).then(
                                            [c] {
                                                auto t = std::make_shared<morvlog::transaction>();
                                                t->message = "Heavy compaction";
                                                return c->heavy_compact(std::move(t));
                                            },
                                            here());
                                    },
                                    here())
                                .then([ds, holder] { return morvlog::lock::release(std::move(*holder)); }, here());
                        },
                        here())
                    .then(
                        [branch_name, count] {
                            // `count` was read from the snapshot loaded before the lock, so the
                            // text tells the number of commits before the compaction.
                            return fmt::format("Heavy-compacted branch '{}' (was {} commits)", branch_name, count);
                        },
                        here());
            },
            here());
    } catch (...) {
        // Turns what is thrown while the chain is being set up, such as the refusals of
        // check_swappable, into a failed promise, so callers have one place to handle errors.
        return async::make_error_promise<std::string>(std::current_exception());
    }
}

} // namespace morvenic_api
