/*
 * Creates, renames and deletes the branches and tags of a dataset by committing one operation to
 * its log for each change. Apart from tag deletion, a change takes the "meta_ops" lock, refreshes
 * the dataset, checks names and targets against that fresh state, and only then stages its
 * operation. The lock stays held until the commit has settled, so the checks still hold when the
 * operation is written. Deleting a tag works on the view as it is and goes straight to staging.
 * Where memory needs its own update after the commit, a callback given to commit_staged makes it.
 */
#include "morvenic/dataset/branch_changes.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/random.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

// 32 hexadecimal digits give 2^128 possible ids, so new branch and tag ids are used without
// looking for a clash.
constexpr std::string_view id_alphabet = "0123456789abcdef";
constexpr std::size_t id_length = 32;

// Calls `finish` with the result of `p` on the main queue and settles the
// returned promise with what it returns or throws; when `p` is cancelled
// the returned promise is cancelled too, so no waiter hangs.
template <typename R, typename T, typename F>
async::promise<R> when_settled(async::promise<T> p, F finish)
{
    // Carries the duty to settle the target: a call sets a value or an exception, and destruction
    // without a call cancels it. It can be moved but not copied, so one live object at a time has
    // that duty.
    class step {
    public:
        step(async::handle_base<R> target, F finish) : target_(std::move(target)), finish_(std::move(finish)) {}
        // Clearing the source's flag matters: otherwise the destructor of the moved-from object
        // would cancel a promise that the new object is still to settle.
        step(step&& other) noexcept
            : target_(std::move(other.target_))
            , finish_(std::move(other.finish_))
            , armed_(std::exchange(other.armed_, false))
        {
        }
        step& operator=(step&&) = delete;
        ~step()
        {
            if (armed_) {
                target_.cancel();
            }
        }

        void operator()(async::result<T>&& r)
        {
            // Disarmed before finish_ runs, as from here on the target is settled below, by value
            // or by exception, and the destructor must leave it alone.
            armed_ = false;
            try {
                if constexpr (std::is_void_v<R>) {
                    finish_(std::move(r));
                    target_.set_value();
                } else {
                    target_.set_value(finish_(std::move(r)));
                }
            } catch (...) {
                // This makes rethrowing the way for a finish function to pass a failure on;
                // release_after and commit_staged both rely on it.
                target_.set_exception(std::current_exception());
            }
        }

    private:
        async::handle_base<R> target_;
        F finish_;
        bool armed_ = true;
    };
    auto [handle, out] = async::make_promise_handle<R>();
    p.then(step(handle, std::move(finish)), async::continuation_target::main());
    return std::move(out);
}

// Lets the lock go once `p` has settled, whichever way.
template <typename T>
async::promise<T> release_after(async::promise<T> p, std::shared_ptr<meta_ops_lease> held)
{
    // The lease lives in the finish function, so it is also dropped when `p` is cancelled and the
    // function is destroyed without being called.
    return when_settled<T>(std::move(p), [held = std::move(held)](async::result<T>&& r) mutable -> T {
        // Dropped before the result is passed on, so a waiter that starts another change at once
        // does not find this lease still held here.
        held.reset();
        return std::move(r).get();
    });
}

// Runs `change` on the dataset view refreshed under the "meta_ops" lock.
template <typename T, typename F>
async::promise<T> under_meta_ops_lock(const std::shared_ptr<dataset>& ds, meta_ops_lock_wait wait, F change)
{
    async::promise<std::shared_ptr<meta_ops_lease>> locked;
    try {
        locked = acquire_meta_ops_lock(ds, wait);
    } catch (...) {
        // A failure to start locking is handed over in the promise, so callers see it in the same
        // place as one that comes later.
        return async::make_error_promise<T>(std::current_exception());
    }
    auto on_lock = [ds, change = std::move(change)](std::shared_ptr<meta_ops_lease> held) mutable {
        auto refreshed = ds->from_snapshot().then(
            [change = std::move(change)](bool) mutable -> async::promise<T> { return change(); });
        // Covers the refresh and the change as one promise: the lock is kept through the commit
        // that `change` returns, and is let go as well when the refresh fails.
        return release_after(std::move(refreshed), std::move(held));
    };
    return std::move(locked).then(std::move(on_lock));
}

// Stages `op` and commits the dataset-level operations. Once `op` is known
// to be written, `on_written` brings the in-memory state along: after a
// successful commit, and also after one whose commit file was written but
// whose view rebuild failed (the dataset no longer holds `op`). An `op`
// still staged after a failure was not written; it is taken back, so that a
// change reported as failed is not written by a later commit. While other
// transactions of the log are open it stays: one of them may carry it.
async::promise<void> commit_staged(const std::shared_ptr<dataset>& ds, std::unique_ptr<morvlog::operation> op,
                                   std::function<void()> on_written)
{
    // The dataset owns the operation from the next line on. The pointer serves only to identify it
    // in is_staged and take_back and is not dereferenced here, since a commit may already have
    // disposed of the operation.
    const morvlog::operation* staged = op.get();
    ds->stage(std::move(op));
    async::promise<void> committing;
    try {
        committing = ds->commit(std::nullopt);
    } catch (...) {
        // No promise exists yet, so the handler below would never run; the operation has to be
        // withdrawn here before the exception goes on.
        ds->take_back(staged);
        throw;
    }
    // The handler runs on the main queue, and so does `on_written` with its changes to the
    // in-memory state.
    return when_settled<void>(std::move(committing),
                              [ds, staged, on_written = std::move(on_written)](async::result<void>&& r) {
                                  if (!r.has_exception()) {
                                      on_written();
                                      return;
                                  }
                                  if (!ds->is_staged(staged)) {
                                      on_written();
                                  } else if (!ds->log->has_open_transactions()) {
                                      ds->take_back(staged);
                                  }
                                  // The caller gets the exception in each failure case, even when
                                  // `on_written` has just run. A failed promise therefore does not
                                  // prove that the change was not written.
                                  std::rethrow_exception(r.exception());
                              });
}

// Refuses `name` when a branch other than `self_id` answers to it (by id or
// name), then when a tag does.
void check_name_free(const std::shared_ptr<dataset>& ds, const std::string& name, std::string_view self_id = {})
{
    std::weak_ptr<const dataset_view> view = ds;
    // Leaving out `self_id` lets a branch be renamed to the name it already has. The check counts
    // only under the lock and after the refresh; otherwise two writers could both find the same
    // name free.
    if (const auto holder = branches(view).lookup(name); holder && holder->id() != self_id) {
        throw branch_exists_exception(name);
    }
    if (has_tag(view, name)) {
        throw tag_exists_exception(name);
    }
}

} // namespace

void check_branch_name(std::string_view name)
{
    // Must come first: front() further down is undefined on an empty view.
    if (name.empty()) {
        throw exception("Branch name cannot be empty");
    }
    if (std::any_of(name.begin(), name.end(), [](char c) {
            // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8
            // text as negative, below 0x20, and refuse names such as "café".
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        })) {
        // Unlike the messages below, this one leaves the name out, which keeps the control
        // characters out of the error text.
        throw exception("Invalid branch name: a branch name cannot contain control characters");
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        throw exception(fmt::format("Invalid branch name '{}': a branch name cannot contain '/' or '\\'", name));
    }
    // Only the first character counts: "v1.2" passes and ".v1" does not.
    if (name.front() == '.') {
        throw exception(fmt::format("Invalid branch name '{}': a branch name cannot start with '.'", name));
    }
}

async::promise<std::shared_ptr<branch>> create_branch(std::shared_ptr<dataset> ds, std::string base_id,
                                                      std::string version, std::string name, meta_ops_lock_wait wait)
{
    // Runs before any promise is made, so a bad name throws directly from the call and the lock is
    // not touched.
    check_branch_name(name);
    return under_meta_ops_lock<std::shared_ptr<branch>>(
        ds, wait, [ds, base_id = std::move(base_id), version = std::move(version), name = std::move(name)]() {
            check_name_free(ds, name);
            // A creation over a base that is gone could never be replayed.
            if (!ds->branch_by_id(base_id)) {
                throw branch_not_found_exception(base_id);
            }
            auto op = std::make_unique<create_branch_op>();
            op->id = base::random_string(id_length, id_alphabet);
            op->name = name;
            op->parent = std::make_pair(base_id, version);
            // Copied now because the operation is moved into commit_staged, while the lookup after
            // the commit still needs the id.
            const auto id = op->id;
            // Nothing is added in memory here: the branch is expected in the dataset's view once
            // the commit is done, and the lookup by id confirms it. If it is not there, the caller
            // gets an exception instead of a null branch.
            return commit_staged(ds, std::move(op), [] {}).then([ds, id, name]() {
                auto made = ds->branch_by_id(id);
                if (!made) {
                    throw branch_not_found_exception(name);
                }
                return made;
            });
        });
}

async::promise<void> rename_branch(std::shared_ptr<dataset> ds, std::string branch_id, std::string new_name,
                                   meta_ops_lock_wait wait)
{
    check_branch_name(new_name);
    return under_meta_ops_lock<void>(
        ds, wait, [ds, branch_id = std::move(branch_id), new_name = std::move(new_name)]() {
            // Comes before the check that the branch exists, so a taken name is the error reported
            // when both apply.
            check_name_free(ds, new_name, branch_id);
            auto target = ds->branch_by_id(branch_id);
            if (!target) {
                throw branch_not_found_exception(branch_id);
            }
            auto op = std::make_unique<rename_branch_op>();
            op->id = branch_id;
            op->name = new_name;
            // The object is renamed only once the operation is known to be written, so after a
            // commit that wrote nothing its holders still see the old name. The capture keeps the
            // branch alive until then.
            return commit_staged(ds, std::move(op), [target, new_name] { target->set_name(new_name); });
        });
}

async::promise<void> delete_branch(std::shared_ptr<dataset> ds, std::shared_ptr<branch> target, meta_ops_lock_wait wait)
{
    return under_meta_ops_lock<void>(ds, wait, [ds, target = std::move(target)]() {
        if (!ds->branch_by_id(target->id())) {
            // Deleted meanwhile; the refresh has marked the object already.
            return async::make_fulfilled_void();
        }
        auto op = std::make_unique<delete_branch_op>();
        op->id = target->id();
        // The staged operation has been given away, so a second one with the same id is made for
        // remove_branch, which reads nothing but the id.
        return commit_staged(ds, std::move(op), [ds, id = target->id()] {
            delete_branch_op applied;
            applied.id = id;
            remove_branch(*ds, applied);
        });
    });
}

// Moves a branch from the live table to the deleted list. An id that is not live changes nothing,
// so applying the same deletion twice, as after a refresh that already took it in, has no further
// effect.
void remove_branch(dataset& ds, const delete_branch_op& op)
{
    ds.update_branches([&](branch_table& table) {
        const auto it = table.live.find(op.id);
        if (it == table.live.end()) {
            return;
        }
        // Taken out before the erase, which would otherwise drop the table's reference; the object
        // is detached and kept, so those who still hold it see it as deleted.
        auto removed = std::move(it->second);
        table.live.erase(it);
        removed->detach();
        table.deleted.push_back(std::move(removed));
    });
}

async::promise<std::shared_ptr<tag>> create_tag(std::shared_ptr<dataset> ds, tag_request request,
                                                meta_ops_lock_wait wait)
{
    return under_meta_ops_lock<std::shared_ptr<tag>>(ds, wait, [ds, request = std::move(request)]() {
        std::weak_ptr<const dataset_view> view = ds;
        // Tags are checked before branches, the reverse of check_name_free, so a name held by both
        // is reported as an existing tag.
        if (has_tag(view, request.name)) {
            throw tag_exists_exception(request.name);
        }
        if (branches(view).lookup(request.name)) {
            throw branch_exists_exception(request.name);
        }
        auto op = std::make_unique<create_tag_op>();
        op->id = base::random_string(id_length, id_alphabet);
        op->name = request.name;
        op->branch_id = request.branch_id;
        op->version = request.version;
        op->message = request.message;
        // Explicit rows win over the query text, which is recorded in queryString either way. With
        // neither, the selection keeps its default.
        if (request.rows) {
            op->selection = std::move(*request.rows);
        } else if (!request.query_string.empty()) {
            op->selection = request.query_string;
        }
        op->queryString = request.query_string;
        op->dialect = request.dialect;
        op->source = request.source;
        const auto id = op->id;
        return commit_staged(ds, std::move(op), [] {}).then([ds, id]() {
            return find_tag(std::weak_ptr<const dataset_view>(ds), id);
        });
    });
}

async::promise<void> rename_tag(std::shared_ptr<dataset> ds, std::string tag_id, std::string new_name,
                                meta_ops_lock_wait wait)
{
    return under_meta_ops_lock<void>(ds, wait, [ds, tag_id = std::move(tag_id), new_name = std::move(new_name)]() {
        std::weak_ptr<const dataset_view> view = ds;
        // There is no exemption for the tag itself as there is in a branch rename, so a tag's
        // present name is refused as taken.
        if (has_tag(view, new_name)) {
            throw tag_exists_exception(new_name);
        }
        if (branches(view).has_branch(new_name)) {
            throw branch_exists_exception(new_name);
        }
        const auto found = find_tag(view, tag_id);
        // Tag records are shared with readers on other threads, so the
        // renamed tag replaces the record instead of changing it.
        auto renamed = std::make_shared<tag>(*found);
        renamed->name = new_name;
        const auto holder = ds->branch_by_id(found->branch_id);
        if (holder) {
            holder->add_tag(renamed);
        }
        auto op = std::make_unique<rename_tag_op>();
        op->id = found->id;
        op->name = new_name;
        return commit_staged(ds, std::move(op), [] {});
    });
}

async::promise<void> delete_tag(std::shared_ptr<dataset> ds, std::shared_ptr<tag> target)
{
    // A tag whose branch is gone, or which its branch no longer lists, counts as deleted: the call
    // succeeds and commits nothing, so repeating a deletion does no harm.
    const auto holder = ds->branch_by_id(target->branch_id);
    if (!holder || !holder->find_tag(target->id)) {
        base::log_debug(base::logger_names::root, "tag {} already deleted", target->name);
        return async::make_fulfilled_void();
    }
    auto op = std::make_unique<delete_tag_op>();
    op->id = target->id;
    op->branch_id = target->branch_id;
    return commit_staged(ds, std::move(op), [] {});
}

} // namespace morvenic::impl
