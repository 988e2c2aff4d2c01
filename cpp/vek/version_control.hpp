#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"

namespace vek {

// The fixed id of every former dataset's first commit. Inside commit trees
// and chains it is the empty id, and its metadata lives at the dataset root.
inline constexpr std::string_view first_commit_id = "firstdbf9474d461a19e9333c2fd19b46115348f";

struct branch_info {
    std::string name;
    std::string commit_id;
    bool preload_flag = false;
};

struct commit_info {
    std::string commit_id;
    std::string commit_user_name;
    std::string commit_message;
    std::string branch;
    std::string parent;
    std::vector<std::string> children;
    std::int32_t commit_time = 0;
};

// Branches and commits of "version_control_info.json".
struct version_control_info {
    std::unordered_map<std::string, branch_info> branches;
    std::unordered_map<std::string, commit_info> commits;
};

// Branch "main" at the first commit, with an empty record for that commit.
version_control_info default_version_control();

// Parses the file's JSON value; a branch value or a child id that is not a
// string throws the JSON library's type error.
version_control_info read_version_control_info(const icm::const_simd_json& value);

// The tree of the commits that are ancestors of a branch head. It only grows.
class commit_tree {
public:
    commit_tree();

    // Adds the ancestry of every branch head. A chain of "parent" links that
    // comes back to one of its own commits fails with `vek::dataset_corrupted`
    // and leaves the tree unchanged; a parent missing from the commits ends
    // its chain there.
    void add_branches(const version_control_info& info);

    bool contains(const std::string& id) const { return nodes_.contains(id); }
    std::optional<std::string> parent_of(const std::string& id) const;
    std::vector<std::string> children_of(const std::string& id) const;

    // The node's id followed by its ancestors' ids up to the root; empty when
    // the tree has no node of that id.
    std::vector<std::string> chain_of(const std::string& id) const;

private:
    struct node {
        std::optional<std::string> parent;
        std::set<std::string> children; // byte-wise order
    };
    std::map<std::string, node> nodes_;
};

// The commit chain a checkout of `name` (a commit id or a branch name) reads,
// head first; a commit id takes precedence over a branch of the same name.
// Empty when the name yields no history.
std::vector<std::string> checkout_chain(const commit_tree& tree, const version_control_info& info,
                                        const std::string& name);

// The directory of a commit's metadata: the root for the first commit,
// "versions/<id>/" otherwise. The id names a directory, so one that could
// leave "versions/" (a separator or a dot-dot) fails with
// `vek::dataset_corrupted`.
std::string commit_directory(const std::string& id);

// The first commit file of the current format's metadata log; a dataset
// holding it is refused by the former-format reader.
std::string current_format_marker_path();

} // namespace vek
