#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvlog {

struct raw_snapshot;

// One branch of a log: its id (the directory under `_morvenic_log`), its
// display name and the caches that loads and commits keep.
class branch {
public:
    struct parent_link {
        std::shared_ptr<branch> parent;
        std::string base_version;
    };

    // `morvlog::exception` for an id that cannot be a directory name.
    branch(std::string id, std::string name, std::uint64_t creation_time,
           std::optional<parent_link> parent = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    std::uint64_t creation_time() const noexcept { return creation_time_; }

    // The parent (empty when gone) and the base version, for a branch made
    // from another one.
    std::optional<std::pair<std::shared_ptr<branch>, std::string>> base() const;
    // The parent's raw snapshot at the base version: a stub (no commits)
    // until a load resolves it; null for a branch without parent.
    std::shared_ptr<raw_snapshot> base_snapshot() const;
    void set_base_snapshot(std::shared_ptr<raw_snapshot> resolved);

    // Merged branches by the name of the merge commit of this branch: stubs
    // of the merged branch at the merged version until a load resolves them.
    void add_merge(std::string merge_commit, std::shared_ptr<branch> source, std::string version);
    std::shared_ptr<raw_snapshot> merge_snapshot(const std::string& merge_commit) const;
    void set_merge_snapshot(const std::string& merge_commit, std::shared_ptr<raw_snapshot> resolved);
    bool has_merges() const;
    // The names of this branch's merge commits, in name order.
    std::vector<std::string> merge_commits() const;
    // The versions of this branch that branches made from it start at.
    std::set<std::string> child_base_versions() const;

    // The installed raw snapshot.
    std::shared_ptr<raw_snapshot> cached_raw_snapshot() const;
    void set_cached_raw_snapshot(std::shared_ptr<raw_snapshot> snapshot);
    // Installs `snapshot` unless the installed one's version is at least as
    // new; true when installed.
    bool install_if_newer(const std::shared_ptr<raw_snapshot>& snapshot);
    // Installs `snapshot` in place of `replaced` while that is still the
    // installed one, even at the same version: a file taken in below the
    // last commit leaves the version as it was.
    bool install_in_place_of(const std::shared_ptr<raw_snapshot>& replaced,
                             const std::shared_ptr<raw_snapshot>& snapshot);

    void add_revert_anchor(const std::string& stem);
    std::set<std::string> revert_anchors() const;

    // True when compaction must keep the commit.
    bool is_protected(const std::string& stem) const;

    void mark_deleted();
    bool is_deleted() const;

private:
    std::string id_;
    std::string name_;
    std::uint64_t creation_time_;
    mutable std::mutex mutex_;
    std::shared_ptr<raw_snapshot> parent_raw_snapshot_;
    std::weak_ptr<branch> parent_;
    std::string base_version_;
    std::map<std::string, std::shared_ptr<raw_snapshot>> merges_;
    std::map<std::string, std::shared_ptr<void>> pinned_stems_;
    std::set<std::string> child_base_versions_;
    std::set<std::string> revert_anchors_;
    std::shared_ptr<raw_snapshot> cached_raw_snapshot_;
    bool deleted_ = false;
};

} // namespace morvlog
