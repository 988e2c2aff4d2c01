// Replaying dataset-level operations into a dataset view from hand-made
// `_meta` snapshots: what each operation does, the errors that stop a
// replay, refreshes over the same branch objects, and the view's
// destruction.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/commit/commit.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/local/memory_provider.hpp"

namespace morvenic_test {
namespace {

namespace ops_ns = morvenic::impl;
using namespace meta_ops;
using commits = std::vector<std::shared_ptr<const morvlog::commit>>;

// The tests build a log by hand: commit_at wraps operations, snapshot_of collects commits, and
// apply_snapshot replays them with no stored file involved. All commits get the same stem; the
// tests tell them apart by their timestamp, which is in nanoseconds, and by their place in the
// list.
std::shared_ptr<const morvlog::commit> commit_at(std::int64_t timestamp, ops operations)
{
    auto c = std::make_shared<morvlog::commit>();
    c->stem = "0000000001c00000000";
    c->release = std::string(morvlog::current_release);
    c->timestamp = timestamp;
    c->operations = std::move(operations);
    return c;
}

// The version is given apart from the commits, so a test can replay a different history under a
// chosen version. It is this text that a view shows as meta_version after a successful replay.
std::shared_ptr<morvlog::snapshot> snapshot_of(std::string version, commits cs)
{
    auto s = std::make_shared<morvlog::snapshot>();
    s->version = std::move(version);
    s->commits = std::move(cs);
    return s;
}

// One second in the nanoseconds that commit timestamps use.
constexpr std::int64_t second = 1'000'000'000;

// Each view has a memory store of its own, so no two tests share state. It is held by a shared_ptr
// because a refresh needs that, as a_view_without_shared_owner_cannot_refresh shows. No snapshot
// has been applied yet, so the first apply_snapshot returns true.
std::shared_ptr<morvenic::dataset_view> new_view()
{
    std::shared_ptr<storage::writer> writer =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "replay/");
    return std::make_shared<morvenic::dataset_view>(std::make_shared<morvlog::morvlog>(std::move(writer)));
}

nd::array text(const std::string& value)
{
    return nd::make_string_array(value);
}

// Compares values as JSON text: a number prints as 1, and a string keeps its quotes, so new prints
// as "new" with the quote characters.
std::string text_of(const nd::array& value)
{
    return nd::to_json(value).dump();
}

// ---------------------------------------------------------------- the operations, one row each

struct replay_case {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    std::string name;
    std::function<commits()> history;
    // The error text the replay stops with; empty when it succeeds.
    std::string error;
    // Runs after a failed replay too, to show what the view holds by then; null in rows that test
    // the error text alone.
    std::function<void(const morvenic::dataset_view&)> check;
};

// googletest prints parameters through this operator, so a failure shows the name of the row.
std::ostream& operator<<(std::ostream& out, const replay_case& c)
{
    return out << c.name;
}

const std::vector<replay_case>& replay_cases()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const std::vector<replay_case> cases = {
        {"no_dataset_operation_gives_the_defaults", [] { return commits{commit_at(5 * second, {})}; }, "",
         [](const morvenic::dataset_view& v) {
             // With no operation to set them, the versions are 4, the creation time is 0 and the
             // texts are empty. A replay does not make a main branch by itself either.
             EXPECT_EQ(v.fields()->id, "");
             EXPECT_EQ(v.fields()->name, "");
             EXPECT_EQ(v.fields()->description, "");
             EXPECT_EQ(v.fields()->created_time, 0);
             EXPECT_EQ(v.fields()->min_reader_version, 4);
             EXPECT_EQ(v.fields()->min_writer_version, 4);
             EXPECT_TRUE(v.fields()->metadata.empty());
             EXPECT_TRUE(v.branches()->live.empty());
         }},
        {"identity_operations_set_their_field",
         [] { return commits{commit_at(1, list(set_id("ds1"), set_name("n"), set_description("d")))}; }, "",
         [](const morvenic::dataset_view& v) {
             EXPECT_EQ(v.fields()->id, "ds1");
             EXPECT_EQ(v.fields()->name, "n");
             EXPECT_EQ(v.fields()->description, "d");
         }},
        {"the_last_time_and_versions_win",
         [] {
             // The later value replaces the earlier one whichever is larger: the writer version
             // goes down from 4 to 0 while the reader version goes up from 4 to 9.
             return commits{commit_at(1, list(created_at(-2'000'000), min_reader(4), min_writer(4))),
                            commit_at(2, list(created_at(7'000'000), min_reader(9), min_writer(0)))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             EXPECT_EQ(v.fields()->created_time, 7'000'000);
             EXPECT_EQ(v.fields()->min_reader_version, 9);
             EXPECT_EQ(v.fields()->min_writer_version, 0);
         }},
        {"create_branch_twice_keeps_the_first_name_and_the_second_time",
         [] {
             // The second create finds b1 already there, so the branch stays and keeps its name,
             // but its creation time is written again: 20 s and 7 ns, cut to 20 s.
             return commits{commit_at(10 * second + 5, list(create_branch("b1", "first"))),
                            commit_at(20 * second + 7, list(create_branch("b1", "second")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             // ASSERT_EQ returns from the lambda on failure, before at() could throw for a missing
             // id.
             ASSERT_EQ(v.branches()->live.size(), 1u);
             const auto b = v.branches()->live.at("b1");
             EXPECT_EQ(b->name(), "first");
             EXPECT_EQ(b->created_time(), 20 * second);
             EXPECT_FALSE(b->base());
             EXPECT_FALSE(b->owner().expired());
         }},
        {"commit_times_are_truncated_to_seconds",
         [] { return commits{commit_at(1'700'000'000'999'999'999, list(create_branch("b1", "main")))}; }, "",
         [](const morvenic::dataset_view& v) {
             // Truncated and not rounded: the trailing 999'999'999 ns are dropped although they
             // are almost a full second.
             EXPECT_EQ(v.branches()->live.at("b1")->created_time(), 1'700'000'000'000'000'000);
         }},
        {"create_branch_with_a_missing_parent_fails_with_map_at",
         [] {
             // The parent is looked up before the new branch is added, so the failure leaves no
             // live branch. The expected text is the one libstdc++ gives for a failed
             // std::map::at.
             return commits{commit_at(1, list(create_branch("b2", "child", {{"nope", "v1"}})))};
         },
         "map::at", [](const morvenic::dataset_view& v) { EXPECT_TRUE(v.branches()->live.empty()); }},
        {"create_branch_with_a_parent_records_the_fork",
         [] {
             // Operations apply in list order, so the parent has to be created ahead of the child
             // that names it.
             return commits{commit_at(
                 1, list(create_branch("p", "main"), create_branch("c", "child", {{"p", "0000000003c00000000"}})))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             // The fork is recorded on both sides: the parent counts the version as referenced and
             // protects it, and the child keeps the parent and that version as its base.
             const auto parent = v.branches()->live.at("p");
             const auto child = v.branches()->live.at("c");
             EXPECT_EQ(parent->referenced_versions(), std::set<std::string>{"0000000003c00000000"});
             EXPECT_TRUE(parent->is_protected("0000000003c00000000"));
             const auto base = child->base();
             ASSERT_TRUE(base);
             EXPECT_EQ(base->first, parent);
             EXPECT_EQ(base->second, "0000000003c00000000");
             ASSERT_TRUE(child->base_snapshot());
             EXPECT_EQ(child->base_snapshot()->version, "0000000003c00000000");
             // The snapshot refers to its branch weakly, so the owner has to be locked before it
             // can be compared.
             EXPECT_EQ(child->base_snapshot()->owner.lock(), parent);
         }},
        {"a_branch_id_that_cannot_name_a_directory_is_refused",
         [] { return commits{commit_at(1, list(create_branch("../x", "main")))}; }, "Invalid branch id '../x'",
         [](const morvenic::dataset_view& v) { EXPECT_TRUE(v.branches()->live.empty()); }},
        {"rename_branch_by_id_or_name_and_ignores_unknown_ones",
         [] {
             // b1 is found by its id and "two" by its name, which belongs to b2. b9 is neither,
             // and the operation is skipped without an error, unlike the renaming of a missing
             // tag.
             return commits{
                 commit_at(1, list(create_branch("b1", "one"), create_branch("b2", "two"), rename_branch("b1", "uno"),
                                   rename_branch("two", "dos"), rename_branch("b9", "nine")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             ASSERT_EQ(v.branches()->live.size(), 2u);
             EXPECT_EQ(v.branches()->live.at("b1")->name(), "uno");
             EXPECT_EQ(v.branches()->live.at("b2")->name(), "dos");
         }},
        {"delete_branch_moves_the_branch_to_the_deleted_ones",
         [] {
             // Three outcomes in one list: b2 is deleted, the unknown b9 is skipped, and naming
             // "main" leaves b1 alive.
             return commits{commit_at(1, list(create_branch("b1", "main"), create_branch("b2", "x"),
                                              delete_branch("b2"), delete_branch("b9"), delete_branch("main")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             ASSERT_EQ(v.branches()->live.size(), 1u);
             EXPECT_TRUE(v.branches()->live.contains("b1"));
             // A deleted branch leaves the live map but its object stays reachable here, marked as
             // deleted.
             ASSERT_EQ(v.branches()->deleted.size(), 1u);
             EXPECT_EQ(v.branches()->deleted[0]->id(), "b2");
             EXPECT_TRUE(v.branches()->deleted[0]->is_deleted());
         }},
        {"merge_twice_records_one_merge_and_one_referenced_version",
         [] {
             // Both merges land on the same destination version d1, from two different source
             // versions.
             return commits{commit_at(1, list(create_branch("src", "a"), create_branch("dst", "b"),
                                              merge("src", "s1", "dst", "d1"), merge("src", "s2", "dst", "d1")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             const auto source = v.branches()->live.at("src");
             const auto destination = v.branches()->live.at("dst");
             // The source notes both s1 and s2 as referenced, but d1 can have one merge snapshot
             // only, and the first merge, from s1, keeps that place.
             EXPECT_EQ(source->referenced_versions(), (std::set<std::string>{"s1", "s2"}));
             const auto merged = destination->merge_snapshot("d1");
             ASSERT_TRUE(merged);
             EXPECT_EQ(merged->version, "s1");
             EXPECT_EQ(merged->owner.lock(), source);
             EXPECT_TRUE(source->is_protected("s1"));
         }},
        {"merge_with_a_missing_branch_fails_before_any_change",
         [] { return commits{commit_at(1, list(create_branch("src", "a"), merge("src", "s1", "nope", "d1")))}; },
         "map::at",
         [](const morvenic::dataset_view& v) {
             // The source branch exists, so an empty set here shows that the missing destination
             // was noticed before the source was touched.
             EXPECT_TRUE(v.branches()->live.at("src")->referenced_versions().empty());
         }},
        {"create_tag_without_a_branch_goes_on_main_and_keeps_a_duplicate_id",
         [] {
             // The second create_tag repeats the id t1 with other values and must change none of
             // them.
             return commits{commit_at(3 * second + 9,
                                      list(create_branch("m1", "main"), create_tag("t1", "v1", "", "ver1", "first"))),
                            commit_at(9 * second, list(create_tag("t1", "other", "", "ver2", "second")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             const auto t = v.branches()->live.at("m1")->find_tag("t1");
             ASSERT_TRUE(t);
             // An empty branch in the operation is resolved to the branch named main, and the tag
             // stores that branch's id, m1.
             EXPECT_EQ(t->branch_id, "m1");
             EXPECT_EQ(t->name, "v1");
             EXPECT_EQ(t->version, "ver1");
             EXPECT_EQ(t->message, "first");
             // Comes from the first commit, 3 s and 9 ns cut to 3 s. A repeated create_branch
             // takes the later time; a repeated create_tag does not.
             EXPECT_EQ(t->created_time, 3 * second);
             EXPECT_FALSE(t->link);
         }},
        {"create_tag_on_a_missing_branch_fails",
         [] { return commits{commit_at(1, list(create_tag("t1", "v1", "gone")))}; }, "The branch gone does not exist",
         nullptr},
        {"create_tag_on_an_empty_branch_id_needs_main",
         [] { return commits{commit_at(1, list(create_branch("b1", "dev"), create_tag("t1", "v1", "")))}; },
         "The branch main does not exist", nullptr},
        {"names_find_the_branch_with_the_smaller_id",
         [] {
             // Both branches are called "same". b2 is created first, yet the name leads to b1,
             // because the smaller id wins and not the older branch.
             return commits{commit_at(1, list(create_branch("b2", "same"), create_branch("b1", "same"),
                                              create_tag("t1", "v1", "same"), rename_branch("same", "renamed")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             // The tag and the new name both went to b1; b2 was not touched and is the only one
             // still called "same".
             EXPECT_TRUE(v.branches()->live.at("b1")->find_tag("t1"));
             EXPECT_EQ(v.branches()->live.at("b1")->name(), "renamed");
             EXPECT_EQ(v.branches()->live.at("b2")->name(), "same");
         }},
        {"rename_tag_by_id_or_name",
         [] {
             // The rename gives no branch: t1 is found by its id, and "two" by the name of t2.
             return commits{commit_at(1, list(create_branch("b1", "main"), create_tag("t1", "one", "main"),
                                              create_tag("t2", "two", "main"), rename_tag("t1", "uno"),
                                              rename_tag("two", "dos")))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             EXPECT_EQ(v.branches()->live.at("b1")->find_tag("t1")->name, "uno");
             EXPECT_EQ(v.branches()->live.at("b1")->find_tag("t2")->name, "dos");
         }},
        {"rename_of_a_missing_tag_fails",
         [] { return commits{commit_at(1, list(create_branch("b1", "main"), rename_tag("t9", "x")))}; },
         "The tag t9 does not exist", nullptr},
        {"delete_tag_removes_it_and_ignores_an_absent_one",
         [] {
             // The empty branch id stands for main, which is b1, so the first delete removes the
             // tag. The second names b1 directly, finds nothing and passes without an error.
             return commits{commit_at(1, list(create_branch("b1", "main"), create_tag("t1", "one", "b1"),
                                              delete_tag("t1", ""), delete_tag("t1", "b1")))};
         },
         "", [](const morvenic::dataset_view& v) { EXPECT_TRUE(v.branches()->live.at("b1")->tags().empty()); }},
        {"delete_tag_on_a_missing_branch_fails", [] { return commits{commit_at(1, list(delete_tag("t1", "gone")))}; },
         "The branch gone does not exist", nullptr},
        {"link_tag_makes_a_holder_branch_and_a_linked_tag",
         [] { return commits{commit_at(4 * second + 1, list(link_tag("l1", "main", "mem://other/@v1")))}; }, "",
         [](const morvenic::dataset_view& v) {
             // The link needs a branch to sit on, and the view has none, so the replay makes a
             // holder. "main" in the operation is the name of the tag, not a branch.
             ASSERT_EQ(v.branches()->live.size(), 1u);
             // The holder's id is generated during the replay, so the test takes it from the table
             // and checks its form alone.
             const auto [holder_id, holder] = *v.branches()->live.begin();
             EXPECT_TRUE(is_lower_hex_id(holder_id)) << holder_id;
             EXPECT_EQ(holder->name(), "__link_holder__");
             EXPECT_EQ(holder->created_time(), 4 * second);
             const auto t = holder->find_tag("l1");
             ASSERT_TRUE(t);
             EXPECT_EQ(t->name, "main");
             EXPECT_EQ(t->branch_id, holder_id);
             // A linked tag has no version in this dataset; it carries the address instead, and
             // its message is built from that address.
             EXPECT_EQ(t->version, "");
             EXPECT_EQ(t->message, "Link to mem://other/@v1");
             EXPECT_EQ(t->link, "mem://other/@v1");
             EXPECT_EQ(t->created_time, 4 * second);
         }},
        {"metadata_entries_are_set_key_by_key",
         [] {
             // Both kinds of metadata operation write to the same map. A later entry replaces only
             // its own key, so "a" outlives the second operation.
             return commits{commit_at(
                 1, list(metadata<ops_ns::set_metadata_op>({{"a", nd::array(std::int64_t{1})}, {"b", text("old")}}),
                         metadata<ops_ns::set_metadata_op_v2>({{"b", text("new")}})))};
         },
         "",
         [](const morvenic::dataset_view& v) {
             ASSERT_EQ(v.fields()->metadata.size(), 2u);
             EXPECT_EQ(text_of(v.fields()->metadata.at("a")), "1");
             EXPECT_EQ(text_of(v.fields()->metadata.at("b")), "\"new\"");
         }},
    };
    return cases;
}

class dataset_replay_table : public ::testing::TestWithParam<replay_case> {};

TEST_P(dataset_replay_table, replays)
{
    const auto& c = GetParam();
    auto view = new_view();
    std::string error;
    // On success `error` stays empty, which is what rows without an error expect. A replay that
    // throws skips the EXPECT_TRUE and is judged by its text below.
    try {
        EXPECT_TRUE(view->apply_snapshot(snapshot_of("0000000001c00000000", c.history())));
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // Calling an empty std::function would throw, so rows with a null check stop at the error
    // text.
    if (c.check) {
        c.check(*view);
    }
}

INSTANTIATE_TEST_SUITE_P(operations, dataset_replay_table, ::testing::ValuesIn(replay_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- refreshes

// A history with every kind of branch and tag record, replayed again by each
// refresh.
commits full_history()
{
    // Ends with three live branches: m, dev renamed to "develop", and the generated holder of the
    // link. "gone" ends up among the deleted ones, and m has a merge from dev at v2. Each call
    // builds the commits anew, so a test can add to its copy.
    return commits{
        commit_at(1 * second, list(set_id("ds"), create_branch("m", "main"), create_branch("dev", "dev", {{"m", "v1"}}),
                                   create_tag("t1", "one", "m"), link_tag("l1", "linked", "mem://elsewhere/"),
                                   metadata<ops_ns::set_metadata_op_v2>({{"kept", text("k")}}))),
        commit_at(2 * second, list(create_branch("gone", "gone"), delete_branch("gone"), merge("dev", "d1", "m", "v2"),
                                   rename_branch("dev", "develop")))};
}

TEST(dataset_refresh, keeps_branch_objects_and_rebuilds_the_scalars)
{
    auto view = new_view();
    ASSERT_TRUE(view->apply_snapshot(snapshot_of("0000000002c00000000", full_history())));
    // Holding the old pointers lets the checks below compare objects. While they are held, a new
    // branch cannot turn up at the same address and pass for the old one.
    const auto main = view->branches()->live.at("m");
    const auto dev = view->branches()->live.at("dev");
    const auto branch_count = view->branches()->live.size();
    // Puts values into the view that no commit contains, so a refresh that merely added to the old
    // fields would leave them in place.
    view->update_fields([](morvenic::dataset_fields& fields) {
        fields.metadata.insert_or_assign("stale", text("s"));
        fields.name = "stale";
    });

    // False means that the version has not changed, not that nothing was done: the history is
    // still replayed, and the stale values disappear.
    EXPECT_FALSE(view->apply_snapshot(snapshot_of("0000000002c00000000", full_history())));
    EXPECT_EQ(view->branches()->live.at("m"), main);
    EXPECT_EQ(view->branches()->live.at("dev"), dev);
    // The holder's id is generated, so a replay that did not find the existing holder would add
    // another one on every refresh.
    EXPECT_EQ(view->branches()->live.size(), branch_count) << "a refresh adds no second link holder";
    EXPECT_EQ(dev->name(), "develop");
    EXPECT_TRUE(main->find_tag("t1"));
    EXPECT_TRUE(main->merge_snapshot("v2"));
    EXPECT_EQ(view->branches()->deleted.size(), 1u) << "a branch deleted in the log is kept once";
    EXPECT_FALSE(view->fields()->metadata.contains("stale"));
    EXPECT_TRUE(view->fields()->metadata.contains("kept"));
    // No commit in this history sets a name, so the rebuilt field goes back to its empty default.
    EXPECT_EQ(view->fields()->name, "");
    EXPECT_EQ(view->fields()->id, "ds");
    // Looks through the whole view by tag name; the tag sits on the holder branch, whose id the
    // test does not know.
    EXPECT_EQ(morvenic::impl::find_tag(view, "linked")->link, "mem://elsewhere/");

    auto newer = full_history();
    newer.push_back(commit_at(3 * second, list(set_name("named"))));
    // The extra commit comes with a new version, and it is the changed version that makes the call
    // return true.
    EXPECT_TRUE(view->apply_snapshot(snapshot_of("0000000003c00000000", std::move(newer))));
    EXPECT_EQ(view->fields()->name, "named");
    EXPECT_EQ(view->fields()->meta_version, "0000000003c00000000");
}

TEST(dataset_refresh, a_link_tag_deleted_in_the_log_stays_deleted_after_a_refresh)
{
    auto view = new_view();
    ASSERT_TRUE(view->apply_snapshot(
        snapshot_of("0000000001c00000000", {commit_at(1, list(link_tag("l1", "main", "mem://x/")))})));
    // delete_tag has to name the holder, whose id exists only after the first replay, so the
    // longer history cannot be written earlier.
    const auto holder_id = view->branches()->live.begin()->first;
    const auto history = [&] {
        return commits{commit_at(1, list(link_tag("l1", "main", "mem://x/"))),
                       commit_at(2, list(delete_tag("l1", holder_id)))};
    };
    view->apply_snapshot(snapshot_of("0000000002c00000000", history()));
    // Replays the link and its deletion from the beginning. link_tag has to put the tag on the
    // same holder again, or delete_tag, which names that holder's id, would miss it and the tag
    // would come back.
    view->apply_snapshot(snapshot_of("0000000002c00000000", history()));
    EXPECT_FALSE(morvenic::impl::has_tag(view, "main"));
    EXPECT_EQ(view->branches()->live.size(), 1u);
}

TEST(dataset_refresh, a_failing_operation_keeps_the_previous_version)
{
    auto view = new_view();
    // Kept so that the test can check that the view still holds this very snapshot after the
    // failure.
    const auto first = snapshot_of("0000000001c00000000", {commit_at(1, list(set_id("ds"), set_name("n")))});
    ASSERT_TRUE(view->apply_snapshot(first));
    // The replay sets the id to ds2, then throws at the missing tag, so set_name("late") is never
    // reached.
    const auto broken = snapshot_of("0000000002c00000000",
                                    {commit_at(1, list(set_id("ds2"), rename_tag("missing", "x"), set_name("late")))});
    EXPECT_THROW(view->apply_snapshot(broken), morvenic::tag_not_found_exception);
    // The version and the snapshot change only once a replay has run to its end, so after a
    // failure they still belong to the last good one.
    EXPECT_EQ(view->fields()->meta_version, "0000000001c00000000");
    EXPECT_EQ(view->fields()->meta_snapshot, first);
    EXPECT_EQ(view->fields()->id, "ds2") << "operations before the failing one stay applied";
    // Neither "n" nor "late": the fields were reset to their defaults before the replay began, and
    // the failure does not bring the old name back.
    EXPECT_EQ(view->fields()->name, "");
}

TEST(dataset_refresh, a_view_without_shared_owner_cannot_refresh)
{
    std::shared_ptr<storage::writer> writer =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "unshared/");
    // A view on the stack is owned by no shared_ptr, so it cannot get a shared pointer to itself,
    // and the standard library reports that as bad_weak_ptr.
    morvenic::dataset_view view(std::make_shared<morvlog::morvlog>(std::move(writer)));
    EXPECT_THROW((void)view.from_snapshot(), std::bad_weak_ptr);
}

// A history that grows by one branch per round, with a tag renamed back and
// forth, replayed on one thread while others read the branch table and the
// tags: each reader sees every branch committed before it looked, whole.
TEST(dataset_refresh, readers_on_other_threads_see_whole_tables_while_replays_run)
{
    auto view = new_view();
    constexpr int rounds = 150;
    // Returns the whole history from the start, not just the new commit: after round n it has n +
    // 1 commits and creates n + 1 branches, main included. Each replay therefore runs through all
    // the earlier renames of the tag again.
    const auto history_until = [](int round) {
        commits out;
        out.push_back(commit_at(1 * second, list(create_branch("m", "main"), create_tag("t", "tag-0", "m"))));
        for (int i = 1; i <= round; ++i) {
            out.push_back(
                commit_at(2 * second, list(create_branch("b" + std::to_string(i), "branch-" + std::to_string(i)),
                                           rename_tag("t", "tag-" + std::to_string(i % 2)))));
        }
        return out;
    };
    // Round 0 is applied before a reader starts, so the tag already exists when the readers use
    // the result of find_tag without a null check.
    ASSERT_TRUE(view->apply_snapshot(snapshot_of("0000000000c00000000", history_until(0))));
    std::atomic<int> replayed{0};
    std::atomic<bool> done{false};
    constexpr int readers = 3;
    // One slot per reader: each thread writes to its own string and the vector never grows, so no
    // lock is needed.
    std::vector<std::string> problems(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        // r is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, r] {
            while (!done.load() && problems[r].empty()) {
                // Read before the table, and the order matters. After round 10 the table must hold
                // at least 11 branches. Taken the other way round, a replay could end between the
                // two reads, and a correct but older table would be reported as too small.
                const int floor = replayed.load();
                const auto table = view->branches();
                if (static_cast<int>(table->live.size()) < floor + 1) {
                    problems[r] =
                        "a table of " + std::to_string(table->live.size()) + " after round " + std::to_string(floor);
                }
                // There is no "branch-0", so the lookup starts with round 1.
                if (floor > 0 && !morvenic::branches(view).lookup("branch-" + std::to_string(floor))) {
                    problems[r] = "branch-" + std::to_string(floor) + " not found";
                }
                const auto t = morvenic::impl::find_tag(view, "t");
                // Either name is right at any moment, since a running replay passes through both;
                // any other text would be a half-written value.
                if (t->name != "tag-0" && t->name != "tag-1") {
                    problems[r] = "a tag named " + t->name;
                }
            }
        });
    }
    for (int round = 1; round <= rounds; ++round) {
        char version[32];
        // Ten digits, zero-padded, and then a fixed ending: round 7 gives 0000000007c00000000.
        // That is 19 characters and the terminator, well within the buffer.
        std::snprintf(version, sizeof(version), "%010dc00000000", round);
        view->apply_snapshot(snapshot_of(version, history_until(round)));
        // Stored only after the replay has returned. Set earlier, it would promise readers a
        // branch that is not in the table yet.
        replayed.store(round);
    }
    // Ends the readers' loops; without it the joins below would wait forever unless every reader
    // had found a problem.
    done.store(true);
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& p : problems) {
        EXPECT_EQ(p, "");
    }
    EXPECT_EQ(view->branches()->live.size(), static_cast<std::size_t>(rounds + 1));
    // The last round is 150, an even number, so the tag ends as "tag-0"; the live table then has
    // 151 branches, main and one for each round.
    EXPECT_EQ(morvenic::impl::find_tag(view, "t")->name, "tag-" + std::to_string(rounds % 2));
}

TEST(dataset_view_lifetime, destruction_marks_every_branch_deleted)
{
    auto view = new_view();
    ASSERT_TRUE(view->apply_snapshot(snapshot_of("0000000002c00000000", full_history())));
    // These pointers keep the branch objects alive after the view has gone, so their state can
    // still be looked at.
    std::vector<std::shared_ptr<morvenic::branch>> held;
    const auto table = view->branches();
    for (const auto& [branch_id, b] : table->live) {
        held.push_back(b);
    }
    // The deleted branch is not in the live map, so it is added on its own.
    held.push_back(view->branches()->deleted[0]);
    for (const auto& b : held) {
        // Before the view goes, "gone" alone is marked as deleted; that the others are marked
        // afterwards is therefore the work of the destruction.
        ASSERT_EQ(b->is_deleted(), b->id() == "gone");
    }
    const auto main = view->branches()->live.at("m");
    // Makes sure that a merge snapshot and a base snapshot exist now, so their absence below means
    // that they were dropped and not that they were never there.
    ASSERT_TRUE(main->merge_snapshot("v2"));
    ASSERT_TRUE(view->branches()->live.at("dev")->base_snapshot());
    // Destroys the view: the branches refer to their owner weakly, so holding them does not keep
    // it alive.
    view.reset();
    for (const auto& b : held) {
        EXPECT_TRUE(b->is_deleted()) << b->id();
        EXPECT_FALSE(b->merge_snapshot("v2"));
        EXPECT_FALSE(b->base_snapshot());
        EXPECT_TRUE(b->owner().expired());
    }
}

TEST(dataset_view_lifetime, branch_lookups_on_a_view_that_is_gone_throw_unavailable)
{
    auto view = new_view();
    ASSERT_TRUE(view->apply_snapshot(snapshot_of("0000000002c00000000", full_history())));
    // The handle holds the view weakly, so the reset below really ends the view instead of leaving
    // the handle as its last owner.
    const morvenic::branches handle{std::weak_ptr<const morvenic::dataset_view>(view)};
    ASSERT_TRUE(handle.has_branch("m"));
    // On a living view an unknown name gives an empty result and no exception, which sets this
    // case apart from the ones below.
    ASSERT_FALSE(handle.lookup("no-such-branch"));
    view.reset();
    // The last call asks for a branch that never existed: on a lost view even that must throw and
    // not answer false.
    const std::function<void()> calls[] = {
        [&] { (void)handle.lookup("m"); },
        [&] { (void)handle.has_branch("m"); },
        [&] { (void)handle.find_branch("m"); },
        [&] { (void)handle.has_branch("no-such-branch"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            // Without this line a call that returned normally would pass unnoticed, as the only
            // other check sits in the handler.
            ADD_FAILURE() << "a lookup on a view that is gone returned";
        } catch (const morvenic::dataset_unavailable_exception& e) {
            EXPECT_STREQ(e.what(), "Attempted to access an unavailable dataset");
        }
    }
}

} // namespace
} // namespace morvenic_test
