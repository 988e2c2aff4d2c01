/*
 * Holds what loads and commits share about one branch, with each access to the changing members
 * made under its mutex. Links to a parent or a merged branch begin as stubs that carry only an
 * owner and a version, and a load later swaps in the resolved snapshot through the matching
 * setter. Snapshots are installed by compare-and-set under the lock, so a slow loader cannot put
 * an older version over a newer one. Deletion drops the held snapshots and refuses later installs.
 */
#include "morvlog/branches/branch.hpp"

#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog {

namespace {

std::shared_ptr<raw_snapshot> stub_of(const std::shared_ptr<branch>& source, std::string version)
{
    auto stub = std::make_shared<raw_snapshot>();
    stub->owner = source;
    stub->version = std::move(version);
    return stub;
}

} // namespace

branch::branch(std::string id, std::string name, std::uint64_t creation_time, std::optional<parent_link> parent)
    : id_(std::move(id))
    , name_(std::move(name))
    , creation_time_(creation_time)
{
    // Checked before the parent is touched, so an id that throws leaves no base version behind in
    // the parent's set.
    check_branch_id(id_);
    if (parent && parent->parent) {
        {
            std::lock_guard lock(parent->parent->mutex_);
            parent->parent->child_base_versions_.insert(parent->base_version);
        }
        parent_ = parent->parent;
        base_version_ = parent->base_version;
        parent_raw_snapshot_ = stub_of(parent->parent, base_version_);
    }
}

std::optional<std::pair<std::shared_ptr<branch>, std::string>> branch::base() const
{
    std::lock_guard lock(mutex_);
    if (!parent_raw_snapshot_) {
        return std::nullopt;
    }
    return std::make_pair(parent_.lock(), base_version_);
}

std::shared_ptr<raw_snapshot> branch::base_snapshot() const
{
    std::lock_guard lock(mutex_);
    return parent_raw_snapshot_;
}

void branch::set_base_snapshot(std::shared_ptr<raw_snapshot> resolved)
{
    std::lock_guard lock(mutex_);
    // Resolving only replaces an existing stub. A load that finishes after mark_deleted, or one on
    // a branch without parent, changes nothing here.
    if (parent_raw_snapshot_) {
        parent_raw_snapshot_ = std::move(resolved);
    }
}

void branch::add_merge(std::string merge_commit, std::shared_ptr<branch> source, std::string version)
{
    auto stub = stub_of(source, std::move(version));
    std::lock_guard lock(mutex_);
    // A second merge under the same commit name replaces the first entry, even if that one was
    // already resolved.
    merges_.insert_or_assign(std::move(merge_commit), std::move(stub));
}

std::shared_ptr<raw_snapshot> branch::merge_snapshot(const std::string& merge_commit) const
{
    std::lock_guard lock(mutex_);
    const auto it = merges_.find(merge_commit);
    return it == merges_.end() ? nullptr : it->second;
}

void branch::set_merge_snapshot(const std::string& merge_commit, std::shared_ptr<raw_snapshot> resolved)
{
    std::lock_guard lock(mutex_);
    const auto it = merges_.find(merge_commit);
    if (it != merges_.end()) {
        it->second = std::move(resolved);
    }
}

bool branch::has_merges() const
{
    std::lock_guard lock(mutex_);
    return !merges_.empty();
}

std::vector<std::string> branch::merge_commits() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(merges_.size());
    for (const auto& [name, stub] : merges_) {
        names.push_back(name);
    }
    return names;
}

std::set<std::string> branch::child_base_versions() const
{
    std::lock_guard lock(mutex_);
    return child_base_versions_;
}

std::shared_ptr<raw_snapshot> branch::cached_raw_snapshot() const
{
    std::lock_guard lock(mutex_);
    return cached_raw_snapshot_;
}

void branch::set_cached_raw_snapshot(std::shared_ptr<raw_snapshot> snapshot)
{
    std::lock_guard lock(mutex_);
    if (!deleted_) {
        cached_raw_snapshot_ = std::move(snapshot);
    }
}

bool branch::install_if_newer(const std::shared_ptr<raw_snapshot>& snapshot)
{
    std::lock_guard lock(mutex_);
    // An equal version is refused too: with version v installed, another snapshot at v returns
    // false. The argument must not be null, as its version is read once something is installed.
    if (deleted_ || (cached_raw_snapshot_ && !(cached_raw_snapshot_->version < snapshot->version))) {
        return false;
    }
    cached_raw_snapshot_ = snapshot;
    return true;
}

bool branch::install_in_place_of(const std::shared_ptr<raw_snapshot>& replaced,
                                 const std::shared_ptr<raw_snapshot>& snapshot)
{
    std::lock_guard lock(mutex_);
    // Say A at version v is `replaced` and the new snapshot is also at v. It goes in while A is
    // still installed; if another thread has put C at v there meanwhile, it is refused, and if C
    // is older than v, it goes in.
    if (deleted_ || (cached_raw_snapshot_ && cached_raw_snapshot_ != replaced &&
                     !(cached_raw_snapshot_->version < snapshot->version))) {
        return false;
    }
    cached_raw_snapshot_ = snapshot;
    return true;
}

void branch::add_revert_anchor(const std::string& stem)
{
    std::lock_guard lock(mutex_);
    revert_anchors_.insert(stem);
}

std::set<std::string> branch::revert_anchors() const
{
    std::lock_guard lock(mutex_);
    return revert_anchors_;
}

bool branch::is_protected(const std::string& stem) const
{
    std::lock_guard lock(mutex_);
    return revert_anchors_.count(stem) > 0 || child_base_versions_.count(stem) > 0 || pinned_stems_.count(stem) > 0;
}

// The child base versions and revert anchors are kept, so is_protected still answers true for them
// after deletion; only the pinned stems stop counting.
void branch::mark_deleted()
{
    std::lock_guard lock(mutex_);
    parent_raw_snapshot_.reset();
    pinned_stems_.clear();
    merges_.clear();
    cached_raw_snapshot_.reset();
    deleted_ = true;
}

bool branch::is_deleted() const
{
    std::lock_guard lock(mutex_);
    return deleted_;
}

} // namespace morvlog
