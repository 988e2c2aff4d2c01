#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_records.hpp"

namespace morvenic_api {

class read_only_dataset;

// A tag of a dataset: its record and the dataset it belongs to.
class tag {
public:
    tag(std::shared_ptr<morvenic::tag> record, std::shared_ptr<morvenic::dataset_view> ds);

    [[nodiscard]] const std::string& id() const noexcept { return record_->id; }
    [[nodiscard]] const std::string& name() const noexcept { return record_->name; }
    [[nodiscard]] const std::string& branch_id() const noexcept { return record_->branch_id; }
    // Empty for a tag that follows its branch's head.
    [[nodiscard]] const std::string& version() const noexcept { return record_->version; }
    [[nodiscard]] const std::string& message() const noexcept { return record_->message; }
    // Nanoseconds since the Unix epoch, whole seconds.
    [[nodiscard]] std::int64_t timestamp() const noexcept;
    // The tag's query text, else none.
    [[nodiscard]] std::optional<std::string> query() const;
    [[nodiscard]] const std::shared_ptr<morvenic::tag>& record() const noexcept { return record_; }

    // The tagged version of the branch, read-only, narrowed by what the tag
    // stores: a query text re-run on every open (the "pg"/"postgres"
    // dialects through `pg_query_hook`, any other through the query
    // language), a row selection applied as saved, or nothing, when the
    // read-only dataset itself is the result. Any thread; returns at once;
    // every failure of the open or of the query arrives in the promise.
    [[nodiscard]] async::promise<std::shared_ptr<heimdall::dataset_view>> open() const;

    // Both run on the main queue and may be called from any thread; every
    // failure arrives in the promise. Rename holds the dataset's "meta_ops"
    // lock from its name checks to its commit and refuses a name that a tag
    // (this one included) or a branch has; remove of a tag already deleted
    // succeeds without writing anything. This value keeps its record: the
    // renamed record is the one the dataset's tag table hands out.
    [[nodiscard]] async::promise<void> rename(const std::string& new_name) const;
    [[nodiscard]] async::promise<void> remove() const;
    // The tag of this id as the dataset's table now holds it, or this value
    // when the table no longer has it. Main-queue thread.
    [[nodiscard]] tag current() const;

private:
    std::shared_ptr<morvenic::tag> record_;
    std::shared_ptr<morvenic::dataset_view> dataset_;
};

// The tags of a dataset, read from its current view.
class tags {
public:
    explicit tags(std::shared_ptr<morvenic::dataset_view> ds) : dataset_(std::move(ds)) {}

    [[nodiscard]] std::size_t size() const;
    // Sorted byte-wise.
    [[nodiscard]] std::vector<std::string> names() const;
    // By id, else by name; `morvenic::tag_not_found_exception` otherwise.
    [[nodiscard]] tag at(const std::string& key) const;
    // One "Branch: {name}" line per branch that has tags, each followed by
    // a "{version} {name}" line per tag ordered by version, then name;
    // "(No tags)" when no branch has any.
    [[nodiscard]] std::string to_string() const;

private:
    std::shared_ptr<morvenic::dataset_view> dataset_;
};

} // namespace morvenic_api
