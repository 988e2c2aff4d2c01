/*
 * Turns the JSON record of branches and commits into plain structs, links the commits into a tree,
 * and resolves a branch name or commit id to its chain of ancestors. `add_branches` has to run on
 * the parsed info before `checkout_chain` can find a branch's head in the tree. The tree holds the
 * first commit under the empty id, while the parsed info holds it under `first_commit_id`, so the
 * code that passes from one to the other translates it.
 */
#include "vek/version_control.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "vek/errors.hpp"

namespace vek {

namespace {

std::string string_or_empty(const icm::const_simd_json& object, std::string_view key)
{
    const auto value = object.find(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

std::int32_t commit_time_of(const icm::const_simd_json& object)
{
    const auto value = object.find("commit_time");
    if (!value || !value->is_number()) {
        return 0;
    }
    const double seconds = std::trunc(value->get_double());
    // The negated test also catches NaN, for which every comparison is false. A time such as 1e10
    // does not fit 32 bits and gives the minimum too, since casting it would be undefined
    // behaviour.
    if (!(seconds >= std::numeric_limits<std::int32_t>::min() && seconds <= std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(seconds);
}

commit_info commit_of(const std::string& id, const icm::const_simd_json& object)
{
    commit_info commit;
    commit.commit_id = id;
    // An entry that is not an object still yields a commit with its id; its empty parent ends a
    // chain walk there.
    if (!object.is_object()) {
        return commit;
    }
    commit.commit_user_name = string_or_empty(object, "commit_user_name");
    if (const auto message = object.find("commit_message")) {
        if (message->is_string()) {
            commit.commit_message = message->as_string();
        } else if (!message->is_null_or_empty_object()) {
            // A structured message is kept as its JSON text; null or an empty object leaves the
            // message empty.
            commit.commit_message = message->dump();
        }
    }
    commit.branch = string_or_empty(object, "branch");
    commit.parent = string_or_empty(object, "parent");
    if (const auto children = object.find("children"); children && children->is_array()) {
        for (const auto& child : children->elements()) {
            commit.children.push_back(child.as_string());
        }
    }
    commit.commit_time = commit_time_of(object);
    return commit;
}

} // namespace

version_control_info default_version_control()
{
    version_control_info info;
    const std::string first(first_commit_id);
    info.branches.emplace("main", branch_info{"main", first, true});
    info.commits.emplace(first, commit_info{first, {}, {}, {}, {}, {}, 0});
    return info;
}

version_control_info read_version_control_info(const icm::const_simd_json& value)
{
    version_control_info info;
    if (const auto branches = value.find("branches"); branches && branches->is_object()) {
        for (const auto& [name, head] : branches->members()) {
            std::string key(name);
            // The first of several members with the same name wins, for branches as for commits
            // below.
            if (!info.branches.contains(key)) {
                info.branches.emplace(key, branch_info{key, head.as_string(), false});
            }
        }
    }
    if (const auto commits = value.find("commits"); commits && commits->is_object()) {
        for (const auto& [name, object] : commits->members()) {
            std::string id(name);
            if (!info.commits.contains(id)) {
                info.commits.emplace(id, commit_of(id, object));
            }
        }
    }
    return info;
}

commit_tree::commit_tree()
{
    // The root exists from the start, so chains that reach the first commit have a node to hang
    // from.
    nodes_.emplace(std::string(), node{});
}

void commit_tree::add_branches(const version_control_info& info)
{
    // Chains are computed first and checked whole, so a refused file changes
    // nothing.
    std::vector<std::vector<std::string>> chains;
    for (const auto& [name, branch] : info.branches) {
        std::vector<std::string> chain;
        std::unordered_set<std::string> seen;
        std::string id = branch.commit_id;
        while (!id.empty()) {
            if (!seen.insert(id).second) {
                throw dataset_corrupted("version control info has a cycle in its parent links");
            }
            chain.push_back(id == first_commit_id ? std::string() : id);
            const auto commit = info.commits.find(id);
            // A commit that is named but has no entry stays in the chain as its oldest id.
            if (commit == info.commits.end()) {
                break;
            }
            id = commit->second.parent;
        }
        chains.push_back(std::move(chain));
    }
    for (const auto& chain : chains) {
        // Once an id is known all ids after it are, so the first known one is
        // where the new part of the chain hangs.
        std::size_t known = 0;
        while (known < chain.size() && !nodes_.contains(chain[known])) {
            ++known;
        }
        std::optional<std::string> parent;
        if (known < chain.size()) {
            parent = chain[known];
        }
        // Runs from the oldest new id to the newest, so each parent has its node before a child
        // links to it. For the chain c, b, "" with only the root known, `known` is 2: b goes under
        // the root, then c under b. If no id is known, the oldest becomes a node without a parent.
        for (std::size_t k = known; k-- > 0;) {
            auto& created = nodes_[chain[k]];
            if (parent) {
                created.parent = parent;
                nodes_[*parent].children.insert(chain[k]);
            }
            parent = chain[k];
        }
    }
}

std::optional<std::string> commit_tree::parent_of(const std::string& id) const
{
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? std::nullopt : found->second.parent;
}

std::vector<std::string> commit_tree::children_of(const std::string& id) const
{
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return {};
    }
    return {found->second.children.begin(), found->second.children.end()};
}

// Follows parent links from `id` itself back to a node without a parent, so the newest commit
// comes first. An unknown id gives an empty chain.
std::vector<std::string> commit_tree::chain_of(const std::string& id) const
{
    std::vector<std::string> chain;
    auto found = nodes_.find(id);
    while (found != nodes_.end()) {
        chain.push_back(found->first);
        if (!found->second.parent) {
            break;
        }
        found = nodes_.find(*found->second.parent);
    }
    return chain;
}

std::vector<std::string> checkout_chain(const commit_tree& tree, const version_control_info& info,
                                        const std::string& name)
{
    std::string id = name;
    // A commit id takes precedence over a branch of the same name. A name that is neither stays as
    // it is and ends in an empty chain.
    if (!tree.contains(id)) {
        if (const auto branch = info.branches.find(id); branch != info.branches.end()) {
            id = branch->second.commit_id;
        }
    }
    // Placed after the branch lookup so that it covers both the id given directly and a branch
    // whose head is the first commit.
    if (id == first_commit_id) {
        id.clear();
    }
    return tree.chain_of(id);
}

std::string commit_directory(const std::string& id)
{
    if (id.empty()) {
        return {};
    }
    // The id becomes exactly one path component, so separators and the two dot names are refused:
    // "abc" gives "versions/abc/", while "a/b" throws. The first commit's empty id has already
    // returned an empty prefix.
    if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
        throw dataset_corrupted("commit id is not a directory name");
    }
    return "versions/" + id + "/";
}

std::string current_format_marker_path()
{
    return "_morvenic_log/_meta/0000000001c00000000.jsonl";
}

} // namespace vek
