/*
 * Checks the repair that puts the operations of commits older than release 4.2.2 into a fixed
 * rebuild order and drops add_block_op operations without files. Two groups of tests call
 * parse_release and fix_commit_operations directly; the rest hand whole snapshots to
 * fix_backward_compatibility_issues. Operations are told apart by address: a test builds a commit,
 * notes its pointers with order_of, runs the repair and compares the new pointers with a
 * hand-picked selection of the old ones. Commits are shared between snapshots and changed in
 * place, and their compatibility_examined flag keeps a later snapshot from repairing them again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvenic/container/backward_compatibility.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::parse_release;
using morvenic::impl::release_version;

// An index-block kind, as the index subsystems derive them.
class test_index_block_op final : public morvenic::impl::add_indexed_block_op {
public:
    [[nodiscard]] std::string_view type_name() const override { return "testIndexBlock"; }
    using morvlog::operation::to_json;
    // The using-declaration above keeps the base's other to_json overloads visible, which this
    // override would otherwise hide.
    void to_json(icm::json&) const override {}
    [[nodiscard]] std::string describe() const override { return "test index block"; }
    [[nodiscard]] std::unique_ptr<morvlog::operation> clone() const override
    {
        return std::make_unique<test_index_block_op>();
    }
    // The bodies can stay empty because the tests compare only the addresses and positions of
    // operations, not their effects.
    void apply(morvenic::impl::operation_applier&) override {}
    void remap_row_ids(const row_id_mapping&) override {}
};

// One default datafile record makes the file list non-empty, which is what sets this block apart
// from the one the repair drops.
morvlog::operation_ptr block_with_files()
{
    std::vector<morvenic_core::datafile> files{
        morvenic_core::datafile(std::make_shared<const morvenic_core::datafile::data>())};
    return std::make_unique<morvenic::impl::add_block_op>(std::move(files), 1, 7);
}
morvlog::operation_ptr block_without_files()
{
    return std::make_unique<morvenic::impl::add_block_op>(std::vector<morvenic_core::datafile>{}, 1, 8);
}
morvlog::operation_ptr update()
{
    return std::make_unique<morvenic::impl::update_data_op>();
}
morvlog::operation_ptr deletion()
{
    return std::make_unique<morvenic::impl::delete_rows_op>();
}
// The type is local to this test, so it can land in the index-block group only through what it
// inherits from add_indexed_block_op.
morvlog::operation_ptr index_block()
{
    return std::make_unique<test_index_block_op>();
}
// Stands for the kinds other than blocks, updates, deletes and index blocks; the repair moves
// these to the front.
morvlog::operation_ptr create_column()
{
    return std::make_unique<morvenic::impl::create_column_op>(morvenic_core::type::make_text(), 1, "name");
}

// A commit as parsed from a file; `header` is its first line.
std::shared_ptr<morvlog::commit> parsed_commit(const std::string& header)
{
    // Goes through the commit line parser instead of setting the release by hand, so the tests see
    // the release a header really yields, also when the header names none.
    auto c = std::make_shared<morvlog::commit>();
    const std::string plain = header + "\n";
    const auto lines = morvlog::split_commit_lines("00000001.jsonl", plain);
    morvlog::parse_commit_lines(*c, lines, nullptr);
    return c;
}
std::shared_ptr<morvlog::commit> commit_of_release(const std::string& release)
{
    // The release is spliced in unescaped, so it must hold no quotes or backslashes: "4.2.1" gives
    // {"commit":{"release":"4.2.1","clientTimestamp":1}}.
    return parsed_commit(R"({"commit":{"release":")" + release + R"(","clientTimestamp":1}})");
}

void add_operations(morvlog::commit& c, std::vector<morvlog::operation_ptr> ops)
{
    for (auto& op : ops) {
        c.operations.push_back(std::move(op));
    }
}

// The repair moves the owning pointers while the operations stay where they are, so an order noted
// before it can be compared with one taken after. The address of a dropped operation may dangle
// and must not be dereferenced.
std::vector<const morvlog::operation*> order_of(const morvlog::commit& c)
{
    std::vector<const morvlog::operation*> order;
    for (const auto& op : c.operations) {
        order.push_back(op.get());
    }
    return order;
}

// Shares the commits instead of copying them, so a test sees the repaired lists through its own
// pointers and can put one commit into two snapshots.
std::shared_ptr<morvlog::snapshot> snapshot_of(const std::vector<std::shared_ptr<morvlog::commit>>& commits)
{
    auto s = std::make_shared<morvlog::snapshot>();
    s->version = "v";
    for (const auto& c : commits) {
        s->commits.push_back(c);
    }
    return s;
}

class backward_compatibility : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The general queue is process-wide, so the old one is saved before it is replaced and
        // TearDown can put it back for other tests.
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(4));
    }
    void TearDown() override { async::set_general_bg_queue(previous_); }

    // Repairs the snapshot and checks that the same snapshot comes back.
    static void repair(const std::shared_ptr<morvlog::snapshot>& s)
    {
        const auto result = test_support::await(morvenic::impl::fix_backward_compatibility_issues(s));
        EXPECT_EQ(result, s);
    }

private:
    async::queue previous_;
};

TEST(parse_release, reads_three_dotted_numbers)
{
    struct row {
        std::string text;
        release_version expected;
    };
    const std::vector<row> rows{
        {"4.2.2", {4, 2, 2}},
        {"4.7.4", {4, 7, 4}},
        {"10.0.13", {10, 0, 13}},
        {"", {0, 0, 0}},
        {"4.2", {4, 2, 0}},
        {"5", {5, 0, 0}},
        // Everything after the second dot is the patch, characters unchecked.
        {"4.2.2.1", {4, 2, 181}},
        {"4.x.0", {4, 72, 0}},
        // Too many digits wrap modulo 2^32 rather than overflow.
        {"99999999999.0.0", {1215752191, 0, 0}},
        {"4294967295.0.0", {-1, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto v = parse_release(r.text);
        EXPECT_EQ(v.major, r.expected.major);
        EXPECT_EQ(v.minor, r.expected.minor);
        EXPECT_EQ(v.patch, r.expected.patch);
    }
}

TEST(parse_release, compares_major_then_minor_then_patch)
{
    const auto reference = parse_release("4.2.2");
    EXPECT_LT(parse_release("4.2.1"), reference);
    // The later parts are larger than the reference's here, 3 against 2 and then 99 against 2, yet
    // the smaller earlier part decides.
    EXPECT_LT(parse_release("4.0.3"), reference);
    EXPECT_LT(parse_release("3.99.99"), reference);
    EXPECT_EQ(parse_release("4.2.2"), reference);
    // Compared as text, 4.2.10 and 4.10.0 would both come before 4.2.2, since '1' sorts before
    // '2'; the parts have to be compared as numbers.
    EXPECT_GT(parse_release("4.2.10"), reference);
    EXPECT_GT(parse_release("4.10.0"), reference);
    EXPECT_GT(parse_release("5.0.0"), reference);
}

TEST(fix_commit_operations, groups_kinds_in_rebuild_order_keeping_order_within_each)
{
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(index_block());         // 0
    ops.push_back(deletion());            // 1
    ops.push_back(block_with_files());    // 2
    ops.push_back(update());              // 3
    ops.push_back(nullptr);               // 4: an empty slot counts as another kind
    ops.push_back(block_without_files()); // 5: dropped
    ops.push_back(create_column());       // 6
    ops.push_back(block_with_files());    // 7
    ops.push_back(deletion());            // 8
    ops.push_back(index_block());         // 9
    ops.push_back(update());              // 10
    std::vector<const morvlog::operation*> before;
    for (const auto& op : ops) {
        before.push_back(op.get());
    }
    morvenic::impl::fix_commit_operations(ops);
    std::vector<const morvlog::operation*> after;
    for (const auto& op : ops) {
        after.push_back(op.get());
    }
    // By index: other kinds 4 and 6, blocks with files 2 and 7, updates 3 and 10, deletes 1 and 8,
    // index blocks 0 and 9. Each pair keeps its ascending order, which an unstable sort could
    // break, and only 5 is gone, leaving ten of eleven.
    const std::vector<const morvlog::operation*> expected{before[4],  before[6], before[2], before[7], before[3],
                                                          before[10], before[1], before[8], before[0], before[9]};
    EXPECT_EQ(after, expected);
}

TEST_F(backward_compatibility, leaves_commits_of_4_2_2_and_later_unchanged_but_examined)
{
    std::vector<std::shared_ptr<morvlog::commit>> commits;
    std::vector<std::vector<const morvlog::operation*>> orders;
    for (const std::string release : {"4.2.2", "4.2.10", "4.7.4", "5.0.0"}) {
        auto c = commit_of_release(release);
        // The list is out of rebuild order and holds an empty block, so a repair run on these
        // commits would show in the comparison below.
        add_operations(*c, [] {
            std::vector<morvlog::operation_ptr> ops;
            ops.push_back(update());
            ops.push_back(block_without_files());
            ops.push_back(block_with_files());
            ops.push_back(create_column());
            return ops;
        }());
        // Has to come before the move in the next statement, which leaves c null.
        orders.push_back(order_of(*c));
        commits.push_back(std::move(c));
    }
    repair(snapshot_of(commits));
    for (std::size_t i = 0; i < commits.size(); ++i) {
        SCOPED_TRACE(commits[i]->release);
        EXPECT_EQ(order_of(*commits[i]), orders[i]);
        // The flag means looked at, not changed: commits that needed no repair carry it too.
        EXPECT_TRUE(commits[i]->compatibility_examined);
    }
}

TEST_F(backward_compatibility, reorders_a_commit_without_release_and_drops_empty_blocks)
{
    auto c = parsed_commit(R"({"commit":{"clientTimestamp":1}})");
    // The reordering below rests on this: a header without a release yields default_release, which
    // the repair treats as older than 4.2.2.
    ASSERT_EQ(c->release, morvlog::default_release);
    add_operations(*c, [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(update());
        ops.push_back(block_with_files());
        ops.push_back(block_without_files());
        ops.push_back(deletion());
        ops.push_back(create_column());
        return ops;
    }());
    const auto before = order_of(*c);
    repair(snapshot_of({c}));
    EXPECT_EQ(order_of(*c), (std::vector<const morvlog::operation*>{before[4], before[1], before[0], before[3]}));
    EXPECT_TRUE(c->compatibility_examined);
}

TEST_F(backward_compatibility, keeps_an_old_commit_already_in_order_minus_empty_blocks)
{
    // One patch below the cutoff, so the commit does go through the repair. Only before[2], the
    // empty block, may disappear, and the two blocks around it must not change places.
    auto c = commit_of_release("4.2.1");
    add_operations(*c, [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(create_column());
        ops.push_back(block_with_files());
        ops.push_back(block_without_files());
        ops.push_back(block_with_files());
        ops.push_back(update());
        ops.push_back(deletion());
        ops.push_back(index_block());
        return ops;
    }());
    const auto before = order_of(*c);
    repair(snapshot_of({c}));
    EXPECT_EQ(order_of(*c), (std::vector<const morvlog::operation*>{before[0], before[1], before[3], before[4],
                                                                    before[5], before[6]}));
}

TEST_F(backward_compatibility, moves_an_index_block_behind_updates_and_deletes)
{
    auto c = commit_of_release("4.1.0");
    add_operations(*c, [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(index_block());
        ops.push_back(block_with_files());
        ops.push_back(deletion());
        ops.push_back(update());
        return ops;
    }());
    const auto before = order_of(*c);
    repair(snapshot_of({c}));
    // The update also passes the deletion, so the list index, block, delete, update becomes block,
    // update, delete, index.
    EXPECT_EQ(order_of(*c), (std::vector<const morvlog::operation*>{before[1], before[3], before[2], before[0]}));
}

TEST_F(backward_compatibility, resolves_an_empty_snapshot_at_once)
{
    const auto s = snapshot_of({});
    auto p = morvenic::impl::fix_backward_compatibility_issues(s);
    // A fatal assertion, so that get() is not reached with a promise that is still pending.
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.get(), s);
}

// Commits that need no repair are examined on the calling thread: a
// snapshot of them (or of examined ones) resolves at once; among them an old
// commit is still repaired, and the commits around it left as they were.
TEST_F(backward_compatibility, needs_the_background_queue_only_for_repairs)
{
    // Called once per commit, since each commit needs operation objects of its own for the address
    // comparison to tell them apart.
    const auto make_ops = [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(update());
        ops.push_back(block_without_files());
        ops.push_back(block_with_files());
        return ops;
    };
    auto first = commit_of_release("4.2.2");
    auto old = commit_of_release("4.2.1");
    auto last = commit_of_release("5.1.0");
    for (const auto& c : {first, old, last}) {
        add_operations(*c, make_ops());
    }
    const auto first_order = order_of(*first);
    const auto old_order = order_of(*old);
    const auto last_order = order_of(*last);

    const auto compatible = snapshot_of({first, last});
    auto at_once = morvenic::impl::fix_backward_compatibility_issues(compatible);
    ASSERT_TRUE(at_once.is_ready());
    EXPECT_EQ(at_once.get(), compatible);
    EXPECT_TRUE(first->compatibility_examined);
    EXPECT_TRUE(last->compatibility_examined);

    auto mixed = snapshot_of({first, old, last});
    // The list becomes first, null, old, last: the empty slot must be passed over without keeping
    // the old commit behind it from being repaired.
    mixed->commits.insert(mixed->commits.begin() + 1, nullptr);
    repair(mixed);
    EXPECT_TRUE(old->compatibility_examined);
    // The empty block old_order[1] is dropped and the update moves behind the block with files.
    EXPECT_EQ(order_of(*old), (std::vector<const morvlog::operation*>{old_order[2], old_order[0]}));
    EXPECT_EQ(order_of(*first), first_order);
    EXPECT_EQ(order_of(*last), last_order);

    // Examined once: a later snapshot of the same commits resolves at once.
    auto again = morvenic::impl::fix_backward_compatibility_issues(mixed);
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(order_of(*old), (std::vector<const morvlog::operation*>{old_order[2], old_order[0]}));
}

TEST_F(backward_compatibility, repairs_a_commit_shared_by_two_snapshots_once)
{
    auto shared = commit_of_release("4.0.3");
    add_operations(*shared, [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(block_with_files());
        ops.push_back(create_column());
        return ops;
    }());
    const auto before = order_of(*shared);
    repair(snapshot_of({shared}));
    ASSERT_EQ(order_of(*shared), (std::vector<const morvlog::operation*>{before[1], before[0]}));

    // Put the list out of order again: a second repair would sort it back.
    std::swap(shared->operations[0], shared->operations[1]);
    // A commit not yet examined gives the second snapshot real repair work, so the shared one is
    // passed over because of its own flag and not because the whole snapshot was skipped.
    auto newer = commit_of_release("4.0.3");
    add_operations(*newer, [] {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(block_with_files());
        ops.push_back(create_column());
        return ops;
    }());
    const auto newer_before = order_of(*newer);
    repair(snapshot_of({shared, newer}));
    // The swap restored the unsorted order held in before, block then column. Finding it untouched
    // shows that the flag stopped a second sort.
    EXPECT_EQ(order_of(*shared), before);
    EXPECT_EQ(order_of(*newer), (std::vector<const morvlog::operation*>{newer_before[1], newer_before[0]}));
}

TEST_F(backward_compatibility, concurrent_repairs_of_shared_commits_each_leave_one_correct_result)
{
    std::vector<std::shared_ptr<morvlog::commit>> commits;
    std::vector<std::vector<const morvlog::operation*>> expected;
    for (int i = 0; i < 200; ++i) {
        // Even indexes need a repair and odd ones do not, so each snapshot mixes 100 commits of
        // either sort.
        auto c = commit_of_release(i % 2 == 0 ? "4.0.3" : "4.2.2");
        add_operations(*c, [] {
            std::vector<morvlog::operation_ptr> ops;
            ops.push_back(deletion());
            ops.push_back(block_without_files());
            ops.push_back(block_with_files());
            ops.push_back(create_column());
            return ops;
        }());
        const auto before = order_of(*c);
        expected.push_back(i % 2 == 0 ? std::vector<const morvlog::operation*>{before[3], before[2], before[0]}
                                      : before);
        commits.push_back(std::move(c));
    }
    const auto first = snapshot_of(commits);
    const auto second = snapshot_of(commits);
    // Both calls are made before either promise is awaited, so the repairs can overlap; awaiting
    // p1 first would leave the second call only examined commits.
    auto p1 = morvenic::impl::fix_backward_compatibility_issues(first);
    auto p2 = morvenic::impl::fix_backward_compatibility_issues(second);
    EXPECT_EQ(test_support::await(std::move(p1)), first);
    EXPECT_EQ(test_support::await(std::move(p2)), second);
    for (std::size_t i = 0; i < commits.size(); ++i) {
        ASSERT_EQ(order_of(*commits[i]), expected[i]) << "commit " << i;
        ASSERT_TRUE(commits[i]->compatibility_examined);
    }
}

// Threads that load snapshots of the same commits at once: the commits they
// examine on their own thread and those repaired on the queue each end
// examined once, with the one correct order.
TEST_F(backward_compatibility, threads_examining_shared_commits_at_once_leave_one_correct_result)
{
    // Each round builds new commits, because those of the round before are already examined and
    // would leave the threads nothing to race for.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<morvlog::commit>> commits;
        std::vector<std::vector<const morvlog::operation*>> expected;
        for (int i = 0; i < 60; ++i) {
            // Every third commit is old: 20 of the 60 need a repair, the other 40 only an
            // examination.
            auto c = commit_of_release(i % 3 == 0 ? "4.1.0" : "4.3.0");
            add_operations(*c, [] {
                std::vector<morvlog::operation_ptr> ops;
                ops.push_back(update());
                ops.push_back(block_without_files());
                ops.push_back(block_with_files());
                return ops;
            }());
            const auto before = order_of(*c);
            expected.push_back(i % 3 == 0 ? std::vector<const morvlog::operation*>{before[2], before[0]} : before);
            commits.push_back(std::move(c));
        }
        // Holds the loaders back until all four have been created, so that they reach the shared
        // commits at nearly the same time.
        std::atomic<bool> go{false};
        // Sized before the threads start and not resized while they run: each loader writes only
        // its own element, so no lock is needed.
        std::vector<std::shared_ptr<morvlog::snapshot>> seen(4);
        std::vector<std::thread> loaders;
        for (std::size_t k = 0; k < seen.size(); ++k) {
            // k is captured by value because the loop goes on changing it. The rest is captured by
            // reference and stays alive until the joins below.
            loaders.emplace_back([&, k] {
                const auto s = snapshot_of(commits);
                while (!go.load()) {
                    std::this_thread::yield();
                }
                // A null entry records that a different snapshot came back, which leaves the check
                // itself to the main thread after the joins.
                seen[k] = test_support::await(morvenic::impl::fix_backward_compatibility_issues(s)) == s ? s : nullptr;
            });
        }
        go = true;
        for (auto& loader : loaders) {
            // All joins come before the fatal assertions below: an early return with a joinable
            // std::thread left would end the process through std::terminate. The commits are also
            // read without a lock from here on.
            loader.join();
        }
        for (const auto& s : seen) {
            EXPECT_NE(s, nullptr);
        }
        for (std::size_t i = 0; i < commits.size(); ++i) {
            ASSERT_EQ(order_of(*commits[i]), expected[i]) << "commit " << i;
            ASSERT_TRUE(commits[i]->compatibility_examined);
        }
    }
}

} // namespace
