#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvlog/branches/branch.hpp"
#include "morvlog/operations/dataset_operations.hpp"

namespace morvenic {

class dataset_view;

// A named version of a branch, optionally narrowed by a query, or a link to
// another stored dataset.
struct tag {
    std::string id;
    std::string name;
    std::string branch_id;
    // Empty: the branch head.
    std::string version;
    std::string message;
    // Nanoseconds since the Unix epoch.
    std::int64_t created_time = 0;
    // A dataset URL, optionally followed by '@' and a reference in it.
    std::optional<std::string> link;
    std::weak_ptr<dataset_view> owner;
    impl::tag_selection query;
    std::string query_string;
    std::string dialect;
    std::string source;
};

// A branch of a dataset view: the log's branch record with the view's own
// fields. The name and creation time of the log record stay those the
// branch was made with; renames and re-stamps of the view live here.
class branch : public morvlog::branch {
public:
    struct parent_at_version {
        std::shared_ptr<branch> parent;
        std::string version;
    };

    // With a parent, the parent's version is recorded as referenced and the
    // branch's base snapshot is a stub of the parent at that version.
    // `morvlog::exception` "Invalid branch id '{}'" for an id that cannot
    // name a directory.
    branch(std::string id, std::string name, std::int64_t created_time, std::optional<parent_at_version> parent,
           std::weak_ptr<dataset_view> owner);

    [[nodiscard]] std::string name() const;
    void set_name(std::string name);
    [[nodiscard]] std::int64_t created_time() const;
    void set_created_time(std::int64_t created_time);
    [[nodiscard]] const std::weak_ptr<dataset_view>& owner() const noexcept { return owner_; }

    [[nodiscard]] std::optional<std::string> link() const;
    void set_link(std::optional<std::string> link);

    // Stores the tag under its id, replacing one stored under that id.
    void add_tag(std::shared_ptr<tag> t);
    // Null when the branch holds no tag of that id.
    [[nodiscard]] std::shared_ptr<tag> find_tag(std::string_view id) const;
    void remove_tag(std::string_view id);
    // By tag id.
    [[nodiscard]] std::map<std::string, std::shared_ptr<tag>, std::less<>> tags() const;

    // Records that other branches start from or merged `version` of
    // `target`; such versions are kept by compaction.
    static void reference_version(const std::shared_ptr<branch>& target, const std::string& version);
    [[nodiscard]] std::set<std::string> referenced_versions() const;

    // Drops the base snapshot, the merges and the cached state and marks
    // the branch deleted; the view does this when it goes away.
    void detach();

private:
    mutable std::mutex fields_mutex_;
    std::string name_;
    std::int64_t created_time_;
    std::optional<std::string> link_;
    std::map<std::string, std::shared_ptr<tag>, std::less<>> tags_;
    std::set<std::string> referenced_versions_;
    std::weak_ptr<dataset_view> owner_;
};

// The branch table of a dataset view. Never changed once published: a
// replay or a branch change publishes a new table whole, and a reader keeps
// the one it took for as long as it needs it. The branch objects themselves
// are shared between the tables and guard their own fields.
struct branch_table {
    // The live branches by id.
    std::map<std::string, std::shared_ptr<branch>> live;
    // The branches deleted while the view lived; the view detaches them when
    // it goes.
    std::vector<std::shared_ptr<branch>> deleted;
};

// Lookups in a view's branch table, by id and then by name.
class branches {
public:
    explicit branches(std::weak_ptr<const dataset_view> view) : view_(std::move(view)) {}

    // The branch stored under `key` as its id, else the first branch in id
    // order named `key`, else null. All three lookups throw
    // `dataset_unavailable_exception` once the view is gone.
    [[nodiscard]] std::shared_ptr<branch> lookup(std::string_view key) const;
    [[nodiscard]] bool has_branch(std::string_view key) const { return lookup(key) != nullptr; }
    // `branch_not_found_exception` when lookup finds nothing.
    [[nodiscard]] std::shared_ptr<branch> find_branch(std::string_view key) const;

private:
    std::weak_ptr<const dataset_view> view_;
};

namespace impl {

// The branch stored under `key` as its id, else the first branch in id
// order named `key`, else null.
std::shared_ptr<branch> lookup_branch(const branch_table& table, std::string_view key);
// The tag found as `find_tag` finds it, or null.
std::shared_ptr<tag> search_tag(const branch_table& table, std::string_view key);

// The tag with id `key` on the first branch (in id order) holding one,
// else the first tag named `key` (branches in id order, tags in id order);
// `tag_not_found_exception` when there is none.
std::shared_ptr<tag> find_tag(const std::weak_ptr<const dataset_view>& view, std::string_view key);
// The same search; never raises.
bool has_tag(const std::weak_ptr<const dataset_view>& view, std::string_view key);

} // namespace impl

} // namespace morvenic
