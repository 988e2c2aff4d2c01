#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic_api {

class read_only_dataset;

// One entry of a dataset's history: a commit of a branch.
class version {
public:
    version(std::shared_ptr<const morvlog::commit> c, std::shared_ptr<morvlog::branch> b,
            std::shared_ptr<morvenic::dataset_view> ds);

    [[nodiscard]] const std::string& id() const noexcept { return commit_->version_id; }
    [[nodiscard]] const std::shared_ptr<const morvlog::commit>& commit() const noexcept { return commit_; }
    [[nodiscard]] const std::shared_ptr<morvlog::branch>& branch() const noexcept { return branch_; }
    // Nanoseconds since the Unix epoch, whole seconds.
    [[nodiscard]] std::int64_t timestamp() const noexcept;
    [[nodiscard]] std::int64_t client_timestamp() const noexcept;
    [[nodiscard]] std::optional<std::string> message() const { return commit_->message; }

    // The branch at this version, read-only. The uncommitted entry throws
    // `cannot_open_uncommitted_version` from the call.
    [[nodiscard]] async::promise<std::shared_ptr<read_only_dataset>> open() const;
    // "{version id:<19} {local time} {message or (no message)}".
    [[nodiscard]] std::string to_string() const;

private:
    std::shared_ptr<const morvlog::commit> commit_;
    std::shared_ptr<morvlog::branch> branch_;
    std::shared_ptr<morvenic::dataset_view> dataset_;
};

// A branch's committed versions in order, and the uncommitted entry at the
// end while a writable dataset holds staged changes.
class history {
public:
    std::vector<version> versions;

    // `morvlog::version_not_found_exception` "The version offset: {} does
    // not exist" for a position past the last version.
    [[nodiscard]] const version& at(std::uint64_t position) const;
    // The first version with that id; `morvlog::version_not_found_exception`
    // naming the id when there is none.
    [[nodiscard]] const version& find(std::string_view id) const;

    // Every committed version of the snapshot's branch in order, those that
    // range files stand for included.
    static std::shared_ptr<history> from_snapshot(const morvlog::snapshot& s, std::shared_ptr<morvlog::branch> b,
                                                  std::shared_ptr<morvenic::dataset_view> ds);
    // `from_snapshot` once the client times and messages of the versions
    // that no load has parsed (those a compacted range stands for) are read
    // from their own files, so that every handle shows the same history. A
    // failed read fails the promise.
    static async::promise<std::shared_ptr<history>> read_from_snapshot(std::shared_ptr<morvlog::snapshot> s,
                                                                       std::shared_ptr<morvlog::branch> b,
                                                                       std::shared_ptr<morvenic::dataset_view> ds);
};

// The stand-in commit for changes staged but not committed.
std::shared_ptr<const morvlog::commit> uncommitted_commit();

// The history line of a commit.
std::string format_history_line(const morvlog::commit& c);

} // namespace morvenic_api
