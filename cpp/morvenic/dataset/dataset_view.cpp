/*
 * Opens a dataset's commit log and replays its `_meta` snapshot into values and a branch table
 * that other threads can read. Opening runs from URL to storage reader to log to `load`, which
 * makes the view and hands the loaded snapshot to `apply_snapshot`. A replay holds `replay_mutex_`
 * throughout and takes `fields_mutex_` only briefly, to fetch or swap a pointer, so readers never
 * wait for a whole replay.
 */
#include "morvenic/dataset/dataset_view.hpp"

#include <mutex>

#include "morvlog/operations/operation_bases.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic {

using async::targets::here;

dataset_view::dataset_view(std::shared_ptr<morvlog::morvlog>&& log) : log(std::move(log)) {}

dataset_view::~dataset_view()
{
    for (const auto& [branch_id, b] : branches_->live) {
        b->detach();
    }
    for (const auto& b : branches_->deleted) {
        b->detach();
    }
}

async::promise<bool> dataset_view::from_snapshot()
{
    // The continuation owns the view, so it outlives a caller that drops its pointer before the
    // snapshot arrives.
    auto self = shared_from_this();
    return log->load_snapshot(log->meta_branch(), std::nullopt)
        .then([self](std::shared_ptr<morvlog::snapshot> snapshot) { return self->apply_snapshot(std::move(snapshot)); },
              here());
}

bool dataset_view::apply_snapshot(std::shared_ptr<morvlog::snapshot> snapshot)
{
    // Not recursive: an operation that called `update_branches` from inside the replay would lock
    // this mutex twice.
    std::lock_guard replaying(replay_mutex_);
    const auto previous = fields();
    // The values and the branch table are built apart and published whole: a
    // reader on another thread sees the previous replay's until this one is
    // done. The table starts from the current one, so that branch objects
    // keep their identity across refreshes.
    auto next = std::make_shared<dataset_fields>();
    // The copy is shallow. Additions and removals stay hidden until publication, but a rename or
    // new tag on an existing branch object shows at once through the old table.
    auto table = std::make_shared<branch_table>(*branches());
    replaying_ = next.get();
    replaying_branches_ = table.get();
    replayed_ids_.clear();
    try {
        for (const auto& c : snapshot->commits) {
            for (const auto& op : c->operations) {
                // Operations of other kinds are skipped. `apply` calls back into this view's
                // overrides, and order matters: `create_branch` looks up its parent with
                // `live.at`, so the parent must already be in the table.
                if (auto* meta = dynamic_cast<impl::meta_operation*>(op.get())) {
                    meta->apply(*this, *c);
                }
            }
        }
        // Runs only after every commit was replayed. After a failure `replayed_ids_` is
        // incomplete, and branches whose creation was not yet reached would be dropped.
        drop_unrecorded_branches();
    } catch (...) {
        // What the operations before the failing one did stays; the view
        // keeps its version and snapshot.
        replaying_ = nullptr;
        replaying_branches_ = nullptr;
        // Keeping the old version makes a later successful replay of the newer snapshot still
        // report a change.
        next->meta_version = previous->meta_version;
        next->meta_snapshot = previous->meta_snapshot;
        publish_branches(std::move(table));
        publish_fields(std::move(next));
        throw;
    }
    replaying_ = nullptr;
    replaying_branches_ = nullptr;
    // The table goes out before the values, so a reader that sees the new `meta_version` and then
    // asks for the table gets one at least as new.
    publish_branches(std::move(table));
    next->meta_version = snapshot->version;
    next->meta_snapshot = std::move(snapshot);
    // Computed before `next` is moved away. A first load counts as a change whatever version it
    // brings.
    const bool changed = previous->meta_version.empty() || previous->meta_version != next->meta_version;
    publish_fields(std::move(next));
    return changed;
}

void dataset_view::drop_unrecorded_branches()
{
    auto& live = replaying_branches_->live;
    for (auto it = live.begin(); it != live.end();) {
        // With a and b live and records that now create a and c, a and c stay and b is removed.
        if (replayed_ids_.contains(it->first)) {
            ++it;
            continue;
        }
        // No record names the id any more: its branch took a new id (the
        // records were rewritten to it), so the old object stands for a
        // branch that is gone.
        auto removed = std::move(it->second);
        it = live.erase(it);
        removed->detach();
        if (deleted_ids_.insert(removed->id()).second) {
            replaying_branches_->deleted.push_back(std::move(removed));
        }
    }
}

void dataset_view::replay_held_snapshot()
{
    // Null before the first load, which makes this a no-op.
    if (auto held = fields()->meta_snapshot) {
        apply_snapshot(std::move(held));
    }
}

std::shared_ptr<const dataset_fields> dataset_view::fields() const
{
    std::lock_guard lock(fields_mutex_);
    return fields_;
}

void dataset_view::publish_fields(std::shared_ptr<const dataset_fields> next)
{
    std::lock_guard lock(fields_mutex_);
    fields_ = std::move(next);
}

std::shared_ptr<const branch_table> dataset_view::branches() const
{
    std::lock_guard lock(fields_mutex_);
    return branches_;
}

std::shared_ptr<branch> dataset_view::branch_by_id(const std::string& id) const
{
    const auto table = branches();
    const auto found = table->live.find(id);
    return found == table->live.end() ? nullptr : found->second;
}

void dataset_view::publish_branches(std::shared_ptr<const branch_table> next)
{
    std::lock_guard lock(fields_mutex_);
    branches_ = std::move(next);
}

async::promise<std::shared_ptr<dataset_view>> dataset_view::load(std::shared_ptr<morvlog::morvlog> log)
{
    try {
        // Shared ownership must exist before `from_snapshot`, which calls `shared_from_this`.
        auto view = std::make_shared<dataset_view>(std::move(log));
        return view->from_snapshot().then([view](bool) { return view; }, here());
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<dataset_view>>(std::current_exception());
    }
}

async::promise<std::shared_ptr<dataset_view>> dataset_view::open_from_log(std::shared_ptr<storage::reader> reader)
{
    return morvlog::morvlog::open(std::move(reader))
        .then([](std::shared_ptr<morvlog::morvlog> log) { return load(std::move(log)); }, here());
}

async::promise<std::shared_ptr<dataset_view>> dataset_view::open_from_reader(const std::string& url,
                                                                             storage::credentials_map options)
{
    return storage::open_dataset_reader(storage::split_versioned_url(url), options)
        .then([](std::shared_ptr<storage::reader> reader) { return open_from_log(std::move(reader)); }, here());
}

namespace impl {

std::int64_t commit_time_seconds(const morvlog::commit& c) noexcept
{
    constexpr std::int64_t second = 1'000'000'000;
    // Integer division drops the fraction: 5'999'999'999 becomes 5'000'000'000.
    return c.timestamp / second * second;
}

} // namespace impl

} // namespace morvenic
