/*
 * Exercises the path from a version-control JSON text to the chain of commits that a checkout
 * reads, head first. Texts made by former_writer are parsed into a version_control_info, a
 * commit_tree is grown from its branches, and checkout_chain is asked by branch name or commit id.
 * The tree accumulates over add_branches calls while the info is replaced, so open_with repeats
 * the order that opening a dataset uses. Later tests look at the reader alone, with ill-typed and
 * repeated fields, and at which ids may become directory names.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"
#include "vek/version_control.hpp"

namespace {

using strings = std::vector<std::string>;
// The first commit's id as the JSON stores it. The expected chains write that commit in another
// form, so the two must not be mixed up when a case is added.
const std::string first(vek::first_commit_id);

struct opened {
    vek::version_control_info info;
    vek::commit_tree tree;
};

// What the dataset holds after its version-control step: the defaults, then
// the file when it parses.
opened open_with(const std::string& text)
{
    opened o{vek::default_version_control(), {}};
    o.tree.add_branches(o.info);
    // Replaces the info whole, whereas the tree keeps what the defaults added. A text that cannot
    // be read throws out of open_with.
    o.info = vek::read_version_control_info(icm::parse_json(text));
    o.tree.add_branches(o.info);
    return o;
}

// main → c2 → c1 → first commit, dev → c3 → c1.
std::string branch_tree_json()
{
    // Commits are given as id, parent, children, and the links are stated in both directions, so a
    // change to one side needs the matching change to the other.
    return former_writer::version_control_json(
        {{"main", "c2"}, {"dev", "c3"}},
        {{first, "", {"c1"}}, {"c1", first, {"c2", "c3"}}, {"c2", "c1", {}}, {"c3", "c1", {}}});
}

TEST(checkout_chain, default_state_checks_out_the_first_commit)
{
    vek::commit_tree tree;
    const auto info = vek::default_version_control();
    tree.add_branches(info);
    // c_str() gives the braced list a single element type, const char*; the loop then makes a
    // string from each.
    for (const std::string name : {"main", "", first.c_str()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vek::checkout_chain(tree, info, name), strings{""});
    }
    // An unknown name yields an empty chain, not an exception, which differs from the one-commit
    // chain above.
    EXPECT_TRUE(vek::checkout_chain(tree, info, "dev").empty());
    EXPECT_EQ(vek::commit_directory(""), "");
}

TEST(checkout_chain, branch_tree_gives_head_first_chains)
{
    const auto o = open_with(branch_tree_json());
    EXPECT_EQ(o.tree.children_of(""), strings{"c1"});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(o.tree.children_of("c1"), (strings{"c2", "c3"}));
    struct chain_case {
        std::string name;
        strings chain;
    };
    const std::vector<chain_case> cases = {
        {"main", {"c2", "c1", ""}},
        {"dev", {"c3", "c1", ""}},
        {"c1", {"c1", ""}},
        {first, {""}},
        {"", {""}},
        {"nope", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek::checkout_chain(o.tree, o.info, c.name), c.chain);
    }
}

TEST(checkout_chain, a_commit_id_takes_precedence_over_a_branch_of_that_name)
{
    // The branch called c1 points at c2, so if the branch won, the chain would start with c2
    // instead of c1.
    const auto o = open_with(former_writer::version_control_json(
        {{"main", "c2"}, {"c1", "c2"}}, {{first, "", {}}, {"c1", first, {}}, {"c2", "c1", {}}}));
    EXPECT_EQ(vek::checkout_chain(o.tree, o.info, "c1"), (strings{"c1", ""}));
}

TEST(checkout_chain, commits_off_every_branch_have_no_history)
{
    // The orphan has a known parent, but no branch leads to it: being listed among the commits is
    // not enough to be checked out.
    const auto o = open_with(former_writer::version_control_json(
        {{"main", "c1"}}, {{first, "", {}}, {"c1", first, {}}, {"orphan", "c1", {}}}));
    EXPECT_TRUE(vek::checkout_chain(o.tree, o.info, "orphan").empty());
}

TEST(checkout_chain, a_cycle_of_parent_links_is_refused_and_changes_nothing)
{
    auto o = open_with(branch_tree_json());
    // Parent links run x1 → x2 → x3 → x1. Reading them succeeds; it is add_branches that refuses
    // them.
    const auto cyclic = vek::read_version_control_info(icm::parse_json(
        former_writer::version_control_json({{"loop", "x1"}}, {{"x1", "x2", {}}, {"x2", "x3", {}}, {"x3", "x1", {}}})));
    EXPECT_THROW(o.tree.add_branches(cyclic), vek::dataset_corrupted);
    // The walk must leave no part of the refused branch behind in a tree that already serves other
    // branches.
    EXPECT_FALSE(o.tree.contains("x1"));
    EXPECT_EQ(vek::checkout_chain(o.tree, o.info, "main"), (strings{"c2", "c1", ""}));

    // The shortest cycle: a commit that is its own parent.
    const auto self = vek::read_version_control_info(
        icm::parse_json(former_writer::version_control_json({{"main", "s"}}, {{"s", "s", {}}})));
    vek::commit_tree tree;
    EXPECT_THROW(tree.add_branches(self), vek::dataset_corrupted);
}

TEST(checkout_chain, a_parent_missing_from_the_commits_ends_the_chain)
{
    // The missing parent still appears as the last link, and the chain does not go on to the first
    // commit.
    const auto o = open_with(former_writer::version_control_json({{"main", "c5"}}, {{"c5", "gone", {}}}));
    EXPECT_EQ(vek::checkout_chain(o.tree, o.info, "main"), (strings{"c5", "gone"}));
}

TEST(version_control_info, commit_fields_are_read_tolerantly)
{
    // Keys "main" and "a" occur twice, and the checks expect the first occurrence to win: main
    // stays at "a", and the later commit_time of 1 is ignored.
    const auto info = vek::read_version_control_info(icm::parse_json(R"({
        "branches": {"main": "a", "main": "b"},
        "commits": {
            "a": {"commit_time": 1650000000.9, "commit_message": {"k": [1, "x"]}, "parent": null,
                  "commit_user_name": 7, "branch": "main", "children": "none"},
            "b": {"commit_time": "1650000000", "commit_message": null},
            "c": {"commit_time": 1e12, "commit_message": {}},
            "d": 5,
            "a": {"commit_time": 1}
        }})"));
    EXPECT_EQ(info.branches.at("main").commit_id, "a");
    EXPECT_FALSE(info.branches.at("main").preload_flag);
    const auto& a = info.commits.at("a");
    // The fraction is dropped, not rounded: 1650000000.9 gives 1650000000.
    EXPECT_EQ(a.commit_time, 1650000000);
    EXPECT_EQ(a.commit_message, R"({"k":[1,"x"]})");
    EXPECT_EQ(a.parent, "");
    EXPECT_EQ(a.commit_user_name, "");
    EXPECT_EQ(a.branch, "main");
    EXPECT_TRUE(a.children.empty());
    // A time written as a string is not converted, even though its digits would make a valid
    // number.
    EXPECT_EQ(info.commits.at("b").commit_time, 0);
    EXPECT_EQ(info.commits.at("b").commit_message, "");
    // 1e12 does not fit in 32 bits; the expected result is the smallest int32, not an error.
    EXPECT_EQ(info.commits.at("c").commit_time, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(info.commits.at("c").commit_message, "");
    // A commit that is no object at all still gets an entry, with default fields.
    EXPECT_EQ(info.commits.at("d").commit_time, 0);
}

TEST(version_control_info, values_that_must_be_strings_fail_the_parse)
{
    // The limit of the tolerance: children given as a plain string was accepted above, but an
    // array holding a non-string fails the whole parse.
    for (const char* text : {R"({"branches": {"main": 5}})", R"({"commits": {"a": {"children": ["b", 3]}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW((void)vek::read_version_control_info(icm::parse_json(text)));
    }
}

TEST(version_control_info, stored_names_become_paths_only_when_they_are_plain_names)
{
    EXPECT_EQ(vek::commit_directory("c2"), "versions/c2/");
    // Ids come from the stored file, so one with a separator or a dot name could lead outside
    // versions/. The last id holds a single backslash.
    for (const char* id : {"..", ".", "../etc", "a/b", "/abs", "a\\b"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW((void)vek::commit_directory(id), vek::dataset_corrupted);
    }
    EXPECT_EQ(vek::current_format_marker_path(), "_morvenic_log/_meta/0000000001c00000000.jsonl");
}

} // namespace
