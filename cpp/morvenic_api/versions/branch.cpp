/*
 * Answers questions about a dataset's branches and renames, deletes or opens them, with the work
 * done in tasks on the main-queue thread. A single-branch value holds a shared branch record,
 * while a collection holds a weak pointer to the dataset, looks a record up by key and wraps it in
 * such a value. Reading a record's own fields needs nothing more, but opening, renaming and
 * removing go through the record's owner first. A value can outlast its branch, so opening tests
 * that the same record still stands in the dataset's table, and renaming and removing look at its
 * deleted flag.
 */
#include "morvenic_api/versions/branch.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/post_to_main_queue.hpp"
#include "base/logger.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"

namespace morvenic_api {

namespace {

// The branch without a base. A deleted branch has lost its base link, but
// it was never the main branch: that one cannot be deleted.
bool is_main_branch(const morvenic::branch& b)
{
    return !b.is_deleted() && !b.base();
}

// Collections do not keep their dataset alive, so it may be gone by the time a task runs. The
// returned pointer holds it for as long as the caller keeps it.
std::shared_ptr<const morvenic::dataset_view> lock_owner(const std::weak_ptr<const morvenic::dataset_view>& owner)
{
    auto view = owner.lock();
    if (!view) {
        throw morvenic::dataset_unavailable_exception();
    }
    return view;
}

icm::vector<std::string> sorted_names(const morvenic::dataset_view& view)
{
    const auto table = view.branches();
    icm::vector<std::string> names;
    names.reserve(table->live.size());
    for (const auto& [id, b] : table->live) {
        names.push_back(b->name());
    }
    // The table is keyed by id, so the names need their own sort. It compares bytes: "v10" comes
    // before "v2", and "Main" before "dev".
    std::sort(names.begin(), names.end());
    return names;
}

// The branch of the value, when it still stands in the table of `ds`.
bool in_table(const morvenic::dataset_view& ds, const std::shared_ptr<morvenic::branch>& b)
{
    // Compares the record itself, not just the id, so a different object standing under the same
    // id does not count.
    return ds.branch_by_id(b->id()) == b;
}

} // namespace

async::promise<std::string> branch_view::id() const
{
    // The task takes its own reference to the record, so this value may be destroyed before the
    // task runs. The other accessors do the same.
    return async::post_to_main_queue([b = record_]() { return b->id(); });
}

async::promise<std::string> branch_view::name() const
{
    return async::post_to_main_queue([b = record_]() { return b->name(); });
}

async::promise<std::optional<std::pair<std::string, std::string>>> branch_view::base() const
{
    return async::post_to_main_queue([b = record_]() -> std::optional<std::pair<std::string, std::string>> {
        auto origin = b->base();
        if (!origin) {
            return std::nullopt;
        }
        auto& [parent, version] = *origin;
        // A base without a parent record still gives a pair, with an empty id and the version
        // kept; `nullopt` is left for a branch that has no base at all. The version is moved out
        // of the local `origin`.
        return std::make_pair(parent ? parent->id() : std::string(), std::move(version));
    });
}

async::promise<std::chrono::system_clock::time_point> branch_view::timestamp() const
{
    return async::post_to_main_queue([b = record_]() {
        // The record counts nanoseconds, but the system clock may tick more coarsely, and the cast
        // then cuts off the rest: with microsecond ticks, 1999 ns becomes 1 µs.
        const std::chrono::nanoseconds since_epoch(b->created_time());
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    });
}

async::promise<bool> branch_view::is_link() const
{
    return async::post_to_main_queue([b = record_]() { return b->link().has_value(); });
}

async::promise<std::optional<std::string>> branch_view::link_target() const
{
    return async::post_to_main_queue([b = record_]() { return b->link(); });
}

async::promise<void> branch::rename(std::string new_name) const
{
    return async::post_to_main_queue([b = record_, new_name = std::move(new_name)]() -> async::promise<void> {
        auto ds = morvenic::impl::lock_dataset_for_write(b->owner());
        // Comes before the comparison of names, so the main branch is refused even when given the
        // name it already has.
        if (is_main_branch(*b)) {
            throw morvenic::cannot_rename_main_branch_exception();
        }
        // Comes before the deleted test, so giving a deleted branch its own name succeeds without
        // doing anything, while a different name fails below.
        if (b->name() == new_name) {
            return async::make_fulfilled_void();
        }
        if (b->is_deleted()) {
            throw std::runtime_error("Cannot rename deleted branch");
        }
        return morvenic::impl::rename_branch(std::move(ds), b->id(), new_name);
    });
}

async::promise<void> branch::remove() const
{
    return async::post_to_main_queue([b = record_]() -> async::promise<void> {
        auto ds = morvenic::impl::lock_dataset_for_write(b->owner());
        if (is_main_branch(*b)) {
            throw morvenic::cannot_delete_main_branch_exception();
        }
        // Removing a branch twice is not an error: the second call succeeds and changes nothing.
        // It still has to pass the write lock above.
        if (b->is_deleted()) {
            base::log_debug("morvenic", "Branch {} already deleted", b->name());
            return async::make_fulfilled_void();
        }
        return morvenic::impl::delete_branch(std::move(ds), b);
    });
}

async::promise<std::shared_ptr<read_only_dataset>> branch_view::open() const
{
    // On the main-queue thread, where the branch table lives.
    return async::post_to_main_queue([b = record_]() {
        // A plain lock of the owner is enough for reading; unlike `branch::open`, this neither
        // asks for write access nor commits first.
        auto view = b->owner().lock();
        if (!view) {
            throw morvenic::dataset_unavailable_exception();
        }
        // The very branch object must still be live: a branch deleted
        // meanwhile is not stood in for by a newer branch of its name.
        if (!in_table(*view, b)) {
            throw std::runtime_error("Branch not found");
        }
        return read_only_dataset::wrap(view, view->open_branch(b));
    });
}

async::promise<std::shared_ptr<dataset>> branch::open() const
{
    return open([](dataset* p) { delete p; });
}

async::promise<std::shared_ptr<dataset>> branch::open(absl::AnyInvocable<void(dataset*)> release) const
{
    // `release` can only be moved, not copied, so it passes through this task into the last
    // continuation, and both lambdas must be mutable.
    return async::post_to_main_queue(
        [b = record_, release = std::move(release)]() mutable -> async::promise<std::shared_ptr<dataset>> {
            auto ds = morvenic::impl::lock_dataset_for_write(b->owner());
            // The very branch object must still be live: a branch deleted
            // meanwhile is not stood in for by a newer branch of its name.
            if (!in_table(*ds, b)) {
                throw std::runtime_error("Branch not found");
            }
            // The container is opened only after this commit has succeeded; if it fails, so does
            // the opening.
            return ds->commit("Auto commit")
                .then([ds, b]() {
                    // The rebuild may have seen the branch deleted elsewhere.
                    if (!in_table(*ds, b)) {
                        throw std::runtime_error("Branch not found");
                    }
                    return morvenic::dataset::open_branch_container(ds, b);
                })
                .then([ds, release = std::move(release)](std::shared_ptr<morvenic::data_container> container) mutable {
                    // The new facade shares `ds` with the branch record's owner, and no second
                    // dataset is opened.
                    return dataset::make(ds, std::move(container), std::move(release));
                });
        });
}

async::promise<branch_view> branches_view::get(std::string key) const
{
    // Only the weak pointer goes into the task, so a queued lookup does not hold the dataset open.
    return async::post_to_main_queue([owner = owner_, key = std::move(key)]() {
        const auto view = lock_owner(owner);
        return branch_view(morvenic::branches(view).find_branch(key));
    });
}

async::promise<icm::vector<std::string>> branches_view::names() const
{
    return async::post_to_main_queue([owner = owner_]() { return sorted_names(*lock_owner(owner)); });
}

async::promise<std::string> branches_view::to_string() const
{
    return async::post_to_main_queue([owner = owner_]() {
        const auto names = sorted_names(*lock_owner(owner));
        // With branches "main" and "dev" this gives "Branches: dev, main".
        return fmt::format("Branches: {}", fmt::join(names.begin(), names.end(), ", "));
    });
}

async::promise<std::uint64_t> branches_view::size() const
{
    // Deleted branches are not counted, so the number matches the length of `names()` for the same
    // table.
    return async::post_to_main_queue(
        [owner = owner_]() { return static_cast<std::uint64_t>(lock_owner(owner)->branches()->live.size()); });
}

// Takes a pointer to a `morvenic::dataset` although the base class stores it as a const view, so a
// plain view cannot be turned into a collection that hands out `branch` values.
branches::branches(const std::weak_ptr<morvenic::dataset>& owner)
    : branches_view(std::weak_ptr<const morvenic::dataset_view>(owner))
{
}

async::promise<branch> branches::get(std::string key) const
{
    return async::post_to_main_queue([owner = owner_, key = std::move(key)]() {
        const auto view = lock_owner(owner);
        // Write access is not asked for here; `rename`, `remove` and `open` do that when they run.
        return branch(morvenic::branches(view).find_branch(key));
    });
}

} // namespace morvenic_api
