/*
 * Keeps the changing state of one branch behind its mutex: the version of the parent it starts
 * from, the installed raw snapshot, and the stems it has to keep. Making a child also writes to
 * the parent, whose is_protected then answers true for the child's base version. After
 * mark_deleted, a snapshot passed to set_cached_raw_snapshot is dropped.
 */
#include "morvlog/branch.hpp"

#include "morvlog/commit_file.hpp"
#include "morvlog/snapshot.hpp"

namespace morvlog {

branch::branch(std::string id, std::string name, std::uint64_t creation_time, std::optional<parent_link> parent)
    : id_(std::move(id))
    , name_(std::move(name))
    , creation_time_(creation_time)
{
    check_branch_id(id_);
    if (parent && parent->parent) {
        {
            std::lock_guard lock(parent->parent->mutex_);
            parent->parent->child_base_versions_.insert(parent->base_version);
        }
        parent_ = parent->parent;
        base_version_ = parent->base_version;
        parent_raw_snapshot_ = std::make_shared<raw_snapshot>();
        parent_raw_snapshot_->owner = parent->parent;
        parent_raw_snapshot_->version = base_version_;
    }
}

std::optional<std::pair<std::shared_ptr<branch>, std::string>> branch::base() const
{
    std::lock_guard lock(mutex_);
    // The test is on the snapshot pointer and not on parent_, so a branch after mark_deleted
    // reports no base, although parent_ and base_version_ are still set.
    if (!parent_raw_snapshot_) {
        return std::nullopt;
    }
    return std::make_pair(parent_.lock(), base_version_);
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

bool branch::is_protected(const std::string& stem) const
{
    std::lock_guard lock(mutex_);
    return child_base_versions_.count(stem) > 0 || pinned_stems_.count(stem) > 0;
}

void branch::mark_deleted()
{
    std::lock_guard lock(mutex_);
    parent_raw_snapshot_.reset();
    pinned_stems_.clear();
    cached_raw_snapshot_.reset();
    deleted_ = true;
}

bool branch::is_deleted() const
{
    std::lock_guard lock(mutex_);
    return deleted_;
}

} // namespace morvlog
