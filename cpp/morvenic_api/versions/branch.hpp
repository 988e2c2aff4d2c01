#pragma once

// The branch values of the dataset API: a branch and a branch table of a
// dataset. Branch objects and the branch table are read and changed only on
// the main-queue thread; every member posts its body there and reports its
// errors through the promise it returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "morvenic/dataset/dataset_records.hpp"

namespace morvenic {
class dataset;
class dataset_view;
} // namespace morvenic

namespace morvenic_api {

class dataset;
class read_only_dataset;

// The version passed on when a branch is made from the staged, uncommitted
// state of a writable dataset.
inline constexpr std::string_view uncommitted_marker = "uncommitted";

// One branch of a dataset, read-only. Copies share the branch object, so
// every copy shows its current state.
class branch_view {
public:
    explicit branch_view(std::shared_ptr<morvenic::branch> record) : record_(std::move(record)) {}

    async::promise<std::string> id() const;
    async::promise<std::string> name() const;
    // The base branch's id and the base version; empty for the main branch.
    // The id is empty when the base branch object no longer exists.
    async::promise<std::optional<std::pair<std::string, std::string>>> base() const;
    async::promise<std::chrono::system_clock::time_point> timestamp() const;
    async::promise<bool> is_link() const;
    async::promise<std::optional<std::string>> link_target() const;
    // The branch read-only, at its newest state; `std::runtime_error` "Branch
    // not found" when the branch is no longer in the table.
    async::promise<std::shared_ptr<read_only_dataset>> open() const;

    [[nodiscard]] const std::shared_ptr<morvenic::branch>& record() const noexcept { return record_; }

protected:
    std::shared_ptr<morvenic::branch> record_;
};

// A branch of a writable dataset.
class branch : public branch_view {
public:
    using branch_view::branch_view;

    // Refuses the main branch ("Cannot rename the main branch") and a deleted
    // branch ("Cannot rename deleted branch"); the same name is a no-op. The
    // branch object takes the new name once the rename is committed.
    async::promise<void> rename(std::string new_name) const;
    // Refuses the main branch ("Cannot delete the main branch"); deleting a
    // deleted branch is a no-op. The branch leaves the table once the
    // deletion is committed.
    async::promise<void> remove() const;
    // A new writable dataset over this branch, after the dataset's pending
    // dataset-level operations are committed ("Auto commit");
    // `std::runtime_error` "Branch not found" when the branch is no longer in
    // the table. The new facade is destroyed through `release` (plain
    // deletion when none is given).
    async::promise<std::shared_ptr<dataset>> open() const;
    async::promise<std::shared_ptr<dataset>> open(absl::AnyInvocable<void(dataset*)> release) const;
};

// The branch table of a dataset. Holds the dataset weakly: every use of a
// dataset that is gone fails with `morvenic::dataset_unavailable_exception`.
class branches_view {
public:
    explicit branches_view(std::weak_ptr<const morvenic::dataset_view> owner) : owner_(std::move(owner)) {}

    // By id, else by name; `morvenic::branch_not_found_exception`.
    async::promise<branch_view> get(std::string key) const;
    // In ascending byte order.
    async::promise<icm::vector<std::string>> names() const;
    // "Branches: " and the names joined with ", ".
    async::promise<std::string> to_string() const;
    async::promise<std::uint64_t> size() const;

protected:
    std::weak_ptr<const morvenic::dataset_view> owner_;
};

// The branch table of a writable dataset: its look-up yields branches that
// can be renamed, deleted and opened.
class branches : public branches_view {
public:
    explicit branches(const std::weak_ptr<morvenic::dataset>& owner);

    async::promise<branch> get(std::string key) const;
};

} // namespace morvenic_api
