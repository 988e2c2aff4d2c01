// Folding runs of `_meta` commits: which property value survives, how
// metadata entries merge, that branch and tag operations keep their order,
// and that the folded commits are left as they were.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/dataset/metadata_compactor.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "nd/values/array.hpp"
#include "support/await_promise.hpp"

namespace morvenic_test {
namespace {

using namespace meta_ops;
using run = std::vector<std::shared_ptr<morvlog::commit>>;

// All commits carry the same stem, so only their place in the run tells which one is earlier.
std::shared_ptr<morvlog::commit> commit_of(ops operations)
{
    auto c = std::make_shared<morvlog::commit>();
    c->stem = "0000000001c00000000";
    c->release = std::string(morvlog::current_release);
    c->operations = std::move(operations);
    return c;
}

// One stored record line per operation, in order.
std::vector<std::string> records(const std::vector<morvlog::operation_ptr>& operations)
{
    // Operations are held by pointer, so tests compare their stored text, which shows type, fields
    // and order at once.
    std::vector<std::string> out;
    for (const auto& op : operations) {
        std::string line;
        morvlog::append_operation_line(line, *op);
        // The string cannot be empty here, as the operation's line has just been appended; only
        // its last character is dropped.
        line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> folded(const run& commits)
{
    auto done = morvenic::impl::compact_metadata_commits(std::make_shared<morvlog::snapshot>(), commits);
    // The fold must finish without suspending, so the result is checked before it is awaited. A
    // fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(done.is_ready());
    return records(test_support::await(std::move(done))->operations);
}

// The map sorts by key, so the order in which pairs are written does not matter: {k2, k1} is
// stored as k1, k2. For a repeated key, emplace keeps the first value.
std::map<std::string, nd::array> entries(std::initializer_list<std::pair<std::string, std::int64_t>> values)
{
    std::map<std::string, nd::array> out;
    for (const auto& [key, value] : values) {
        out.emplace(key, nd::array(value));
    }
    return out;
}

std::string record_of(morvlog::operation_ptr op)
{
    return records(list(std::move(op))).front();
}

// The lists are moved in one at a time, from left to right, because a vector's initializer list
// would copy them.
template <typename... Ops>
std::vector<ops> commits_of(Ops... each)
{
    std::vector<ops> out;
    (out.push_back(std::move(each)), ...);
    return out;
}

TEST(metadata_compactor, keeps_one_value_per_property_then_metadata_then_branch_and_tag_operations_in_order)
{
    using morvenic::impl::set_metadata_op;
    using morvenic::impl::set_metadata_op_v2;
    const auto origin = std::make_optional(std::make_pair(std::string("m"), std::string("v1")));
    // The fields are functions, so copying a case out of the initializer list copies only lambdas,
    // and the operations are built afresh when the case runs.
    struct case_t {
        const char* name;
        std::function<std::vector<ops>()> commits;
        std::function<ops()> expected;
    };
    const std::vector<case_t> cases = {
        {"empty run", [] { return std::vector<ops>{}; }, [] { return ops{}; }},
        {"commits without operations", [] { return commits_of(ops{}, ops{}); }, [] { return ops{}; }},
        {"only empty metadata maps",
         [] { return commits_of(list(metadata<set_metadata_op>({})), list(metadata<set_metadata_op_v2>({}))); },
         [] { return ops{}; }},
        {"first id and time, last name, description and versions",
         [] {
             // Id "a" and time 5'000'000 survive because the first value wins, while name goes
             // from a to b and description from d1 to d2. The writer version goes 4, 6 and the
             // reader version 4, 5, so the last value is also the highest.
             return commits_of(
                 list(set_id("a"), set_name("a"), created_at(5'000'000), min_writer(4), min_reader(4)),
                 list(set_id("b"), set_name("b"), created_at(9'000'000), min_writer(6), set_description("d1")),
                 list(set_description("d2"), min_reader(5)));
         },
         [] {
             // The surviving properties come out in this fixed order, whatever their order in the
             // commits.
             return list(set_id("a"), set_name("b"), set_description("d2"), created_at(5'000'000), min_reader(5),
                         min_writer(6));
         }},
        {"property operations first, every branch and tag operation kept in order",
         [origin] {
             // Creating and then deleting branch x does not cancel out: both operations stay, and
             // only set_name moves to the front.
             return commits_of(
                 list(create_branch("x", "x", origin), set_name("n"), delete_branch("x")),
                 list(create_tag("t", "tag", "m", "v2", "msg"), rename_tag("t", "tag2"), delete_tag("t", "")),
                 list(rename_branch("y", "z"), merge("y", "v3", "m", "v4"), link_tag("l", "ln", "mem://x")));
         },
         [origin] {
             return list(set_name("n"), create_branch("x", "x", origin), delete_branch("x"),
                         create_tag("t", "tag", "m", "v2", "msg"), rename_tag("t", "tag2"), delete_tag("t", ""),
                         rename_branch("y", "z"), merge("y", "v3", "m", "v4"), link_tag("l", "ln", "mem://x"));
         }},
        {"both metadata forms merge into one new-form operation in key order",
         [] {
             // The later commit wins per key across both forms, so k2 goes from 2 to 3 while k1 is
             // kept. The tag operation precedes the second metadata operation here but must follow
             // the merged one.
             return commits_of(list(metadata<set_metadata_op>(entries({{"k2", 2}, {"k1", 1}}))),
                               list(create_tag("t", "tag", "m"), metadata<set_metadata_op_v2>(entries({{"k2", 3}}))));
         },
         [] {
             return list(metadata<set_metadata_op_v2>(entries({{"k1", 1}, {"k2", 3}})), create_tag("t", "tag", "m"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run commits;
        for (auto& operations : c.commits()) {
            commits.push_back(commit_of(std::move(operations)));
        }
        EXPECT_EQ(folded(commits), records(c.expected()));
    }
}

TEST(metadata_compactor, leaves_the_folded_commits_unchanged)
{
    run commits{commit_of(list(set_name("a"), create_tag("t", "tag", "m"))), commit_of(list(set_name("b")))};
    // The commits are shared with the fold, so their contents are saved as text first. A fold that
    // moved operations out instead of cloning them would change these records.
    std::vector<std::vector<std::string>> before;
    for (const auto& c : commits) {
        before.push_back(records(c->operations));
    }
    const auto out = folded(commits);
    // The two names fold into one and the tag is kept, which makes two operations.
    ASSERT_EQ(out.size(), 2U);
    for (std::size_t i = 0; i < commits.size(); ++i) {
        EXPECT_EQ(records(commits[i]->operations), before[i]);
    }
}

TEST(metadata_compactor, carries_over_an_operation_that_is_not_dataset_level)
{
    auto column_op = std::make_unique<morvenic::impl::drop_column_op>();
    column_op->id = 7;
    // record_of consumes its argument, so it gets a clone; the original is still needed for the
    // commit below.
    const auto expected = record_of(column_op->clone());
    run commits{commit_of(list(std::move(column_op), set_name("a")))};
    // The column operation comes first in the commit but after the name in the result, as
    // properties lead.
    EXPECT_EQ(folded(commits), (std::vector<std::string>{record_of(set_name("a")), expected}));
}

TEST(move_append_operations, moves_every_element_in_order_and_empties_the_source)
{
    std::vector<morvlog::operation_ptr> target;
    auto source = list(set_name("a"), set_name("b"));
    morvenic::impl::move_append_operations(target, source);
    // Moving the elements alone would leave a source full of moved-from pointers; it must have no
    // elements at all.
    EXPECT_TRUE(source.empty());
    auto more = list(set_name("c"));
    // The second call appends to a target that already has elements, which must stay in front.
    morvenic::impl::move_append_operations(target, more);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(records(target), records(list(set_name("a"), set_name("b"), set_name("c"))));
}

} // namespace
} // namespace morvenic_test
