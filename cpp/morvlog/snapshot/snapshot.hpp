#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_id_marks.hpp"
#include "morvlog/log/operation.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog {

// The storage access of a log: the writer (empty for a read-only log) and
// the reader of the dataset root.
struct commit_files_manager {
    std::shared_ptr<storage::writer> writer;
    std::shared_ptr<storage::reader> reader;
};

// Commit names shared between the raw snapshots that hold the same ones: a
// copy shares them, and the first insert of a name they lack gives the
// inserting snapshot a copy of its own. A state extended by commits that add
// no name therefore copies none, however many the history holds. A snapshot
// is filled before it is shared and never written after, so the sharing
// needs no lock.
class shared_name_set {
public:
    using set_type = std::unordered_set<std::string>;

    shared_name_set() = default;
    shared_name_set(std::initializer_list<std::string> names) : names_(std::make_shared<set_type>(names)), own_(true) {}
    // A copy shares the names and owns none of them.
    shared_name_set(const shared_name_set& other) : names_(other.names_) {}
    shared_name_set& operator=(const shared_name_set& other)
    {
        names_ = other.names_;
        own_ = false;
        return *this;
    }
    shared_name_set(shared_name_set&&) noexcept = default;
    shared_name_set& operator=(shared_name_set&&) noexcept = default;
    ~shared_name_set() = default;

    [[nodiscard]] bool empty() const noexcept { return !names_ || names_->empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return names_ ? names_->size() : 0; }
    [[nodiscard]] std::size_t count(const std::string& name) const { return names_ ? names_->count(name) : 0; }

    void insert(const std::string& name)
    {
        if (count(name) > 0) {
            return;
        }
        if (!own_ || !names_) {
            names_ = names_ ? std::make_shared<set_type>(*names_) : std::make_shared<set_type>();
            own_ = true;
        }
        names_->insert(name);
    }

    [[nodiscard]] const set_type& names() const noexcept
    {
        static const set_type none;
        return names_ ? *names_ : none;
    }

    friend bool operator==(const shared_name_set& a, const shared_name_set& b) { return a.names() == b.names(); }
    friend bool operator==(const shared_name_set& a, const set_type& b) { return a.names() == b; }

private:
    std::shared_ptr<set_type> names_;
    // Whether the names are this set's own to insert into: never shared.
    bool own_ = false;
};

// How far the builds of a raw snapshot have parsed it: its first `visible`
// visible commits, and every revert marker among its first `commits`
// commits, are parsed. A parsed commit stays parsed, so a build starts its
// walk there, and a snapshot extended from this one by commits at the end
// starts from the same counts. Builds of one snapshot may run on several
// threads: the counts are atomic, stored after the parse they stand for
// and loaded before the commits they pass over are read. A copy starts from
// zero, since a copied snapshot's commits may be collected anew.
struct build_progress {
    std::atomic<std::size_t> visible = 0;
    std::atomic<std::size_t> commits = 0;

    build_progress() = default;
    build_progress(const build_progress&) {}
    build_progress& operator=(const build_progress&)
    {
        visible.store(0, std::memory_order_relaxed);
        commits.store(0, std::memory_order_relaxed);
        return *this;
    }
    ~build_progress() = default;

    // Takes the counts of the snapshot this one extends.
    void continue_from(const build_progress& extended)
    {
        visible.store(extended.visible.load(std::memory_order_acquire), std::memory_order_release);
        commits.store(extended.commits.load(std::memory_order_acquire), std::memory_order_release);
    }
};

// The commit files that make up one version of a branch, in commit order,
// headed by the branch's virtual first commit. Built once, then shared
// read-only; the commits themselves are shared between the raw snapshots of
// a branch so that each is parsed once.
struct raw_snapshot {
    std::weak_ptr<branch> owner;
    // The name of the last commit.
    std::string version;
    commit_list commits;
    // Markers of compactions still running; not part of `commits`.
    std::vector<std::shared_ptr<commit>> compactions_in_flight;
    // Markers older than any live compaction lasts, left by a writer that
    // died between writing one and removing it: they block nothing, and the
    // next compaction of the branch removes them.
    std::vector<commit_file> stale_markers;
    // Names of commits that a compacted-range file stands for.
    shared_name_set covered;
    // Names of commits that a revert marker hides.
    shared_name_set reverted;
    // The commits whose operations make up the state, the base's and merged
    // branches' included; filled when the snapshot is resolved.
    commit_list visible_commits;
    // Every version behind the state in order: the visible commits and
    // those that range files stand for. Filled with `visible_commits`.
    commit_list chain;
    // Listed files whose id the branch's counter had not reached, and the
    // counter (see `list_branch_commit_files`); part of `commits`.
    std::vector<commit_file> above_counter;
    std::uint32_t counter = 0;
    // The marks of `commits`' ids, set where the snapshot is made; read
    // through `id_marks_of`.
    std::optional<commit_id_marks> id_marks;
    build_progress built;
    // Set where `visible_commits` and `chain` are filled for `commits` as
    // a resolution of a branch without base and merge sources fills them,
    // so that resolving the snapshot again collects nothing.
    bool resolved = false;
};

// The marks of the raw snapshot's ids: those it keeps, else a walk over its
// commits.
[[nodiscard]] commit_id_marks id_marks_of(const raw_snapshot& raw);

// A branch's state at a version: its visible commits, parsed.
struct snapshot {
    std::shared_ptr<branch> owner;
    // The version id of the last commit that is a version: the markers of
    // refused commits after it hold ids, never versions.
    std::string version;
    std::vector<std::shared_ptr<const commit>> commits;
    std::shared_ptr<raw_snapshot> raw;
};

// The commit files a snapshot's version depends on: its commits that are
// stored in a file of their own (not the virtual first commit).
[[nodiscard]] std::size_t active_commit_files(const snapshot& s) noexcept;

// Every version of the snapshot's chain in order, the commits that range
// files stand for included. Commits not parsed yet are handed out as copies
// of their listed fields, so a later parse never races with the reader.
[[nodiscard]] std::vector<std::shared_ptr<const commit>> history_commits(const snapshot& s);

namespace impl {
// The display location of a provider: its "original_url" option, else its URL.
std::string display_location(const storage::provider_base& provider);
} // namespace impl

// Downloads and parses the commits a raw snapshot needs, each once per
// process, and makes the snapshot.
class snapshot_builder : public std::enable_shared_from_this<snapshot_builder> {
public:
    snapshot_builder(std::shared_ptr<commit_files_manager> manager, std::shared_ptr<const operation_registry> registry);

    static async::promise<std::shared_ptr<snapshot>> build(std::shared_ptr<commit_files_manager> manager,
                                                           std::shared_ptr<raw_snapshot> raw);

    // `version_not_found_exception` for a covered commit whose file is gone.
    async::promise<std::shared_ptr<snapshot>> run(std::shared_ptr<raw_snapshot> raw);

private:
    void queue_download(const std::shared_ptr<commit>& c);
    async::promise<void> download_and_parse();
    // The snapshot of the raw state once its first `visible` visible commits
    // and `commits` commits are parsed; hands the raw state over.
    std::shared_ptr<snapshot> finish(std::size_t visible, std::size_t commits);

    std::shared_ptr<commit_files_manager> manager_;
    std::shared_ptr<const operation_registry> registry_;
    std::shared_ptr<raw_snapshot> raw_;
    std::vector<std::shared_ptr<commit>> downloads_;
};

// Reads one stored commit file into a new commit (header fields and
// operations).
std::shared_ptr<commit> read_commit(const commit& listed, const base::read_buffer& stored,
                                    const operation_registry* registry);

} // namespace morvlog
