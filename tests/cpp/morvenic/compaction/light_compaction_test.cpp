/*
 * Tests light compaction, which covers a run of commits with one range file and packs their
 * datafiles, while rows and row ids stay as they were. The fixture's compact_run takes a snapshot,
 * picks the run, lets the compactor build a transaction and stores it; a null answer means that
 * nothing was written. The container under test learns of the result through catch_up, so that
 * call comes before its new state is checked. The state taken before the run is compared with the
 * caught-up container and with a freshly opened one, which reads what was stored.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/compaction_support.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::compaction_test;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::texts;

using container_ptr = std::shared_ptr<morvenic::data_container>;

// Appends rows whose "a" values are first..first+n-1, whose "p" values are
// the pairs (10 v, 10 v + 1) and whose "t" values name them, and commits
// them. "a" and "t" are stored in the first chunk layout, "p" in the second.
void commit_rows(morvenic::data_container& c, std::int64_t first, std::int64_t n)
{
    // With first 10 and n 3 this gives "a" 10 to 12 and "p" [100,101], [110,111], [120,121], so a
    // value in any column tells which row it came from.
    icm::vector<std::int64_t> values;
    icm::vector<std::int64_t> pairs;
    icm::vector<nd::array> names;
    for (std::int64_t v = first; v < first + n; ++v) {
        values.push_back(v);
        pairs.push_back(10 * v);
        pairs.push_back(10 * v + 1);
        names.push_back(nd::make_string_array("r" + std::to_string(v)));
    }
    await(
        c.append_rows({{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n})},
                       {"p", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(pairs), icm::shape{n, 2})},
                       {"t", nd::impl::make_dynamic_array(std::move(names))}}));
    await(c.create_transaction());
}

// Builds a column of two-element rows from a flat list: {102, 103, 104, 105} becomes
// [[102,103],[104,105]]. The row count is half the list's size, so the number of values must be
// even.
nd::array pairs(std::initializer_list<std::int64_t> values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(
        icm::vector<std::int64_t>(values), icm::shape{static_cast<std::int64_t>(values.size() / 2), 2});
}

// The schema is a commit of its own and counts when a test skips commits: a skip of 1 starts at
// the first rows.
container_ptr with_columns(const container_ptr& c)
{
    c->create_column("a", int_column());
    c->create_column("p", morvenic_test::pair_column());
    c->create_column("t", morvenic_core::type::make_text());
    await(c->create_transaction());
    return c;
}

std::vector<std::string> type_names(const morvlog::transaction& t)
{
    std::vector<std::string> names;
    for (const auto& op : t.operations) {
        names.emplace_back(op->type_name());
    }
    return names;
}

// Tells whether an operation of this type is left in the compacted transaction, which shows
// whether an update was folded into its block or carried along.
bool holds(const morvlog::transaction& t, std::string_view name)
{
    const auto names = type_names(t);
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct light_case {
    const char* name;
    std::function<void(morvenic::data_container&)> history;
    // The run starts at this commit of the branch.
    std::size_t skip;
    // Whether the compacted commit still carries an update.
    bool keeps_update;
};

class light_compaction : public compaction_test {};

TEST_P(light_compaction, keeps_every_row_and_row_id_and_packs_the_datafiles)
{
    const std::vector<light_case> cases = {
        {"appends only",
         [](auto& c) {
             for (int i = 0; i < 5; ++i) {
                 commit_rows(c, 10 * i, 3);
             }
         },
         0, false},
        {"updates inside the run are folded, a later one over an earlier one",
         [](auto& c) {
             commit_rows(c, 0, 3);
             commit_rows(c, 10, 3);
             // Rows 2 and 3 lie in two blocks of the run.
             await(c.update_rows(2, 4, "p", pairs({102, 103, 104, 105})));
             await(c.create_transaction());
             // Row 2 was set to [102,103] just before, so the folded block must hold [202,203] for
             // it. Applying the updates in the wrong order would bring the older pair back.
             await(c.update_rows(2, 3, "p", pairs({202, 203})));
             await(c.create_transaction());
         },
         0, false},
        {"updates, deletes and more appends",
         [](auto& c) {
             commit_rows(c, 0, 4);
             c.delete_row(1);
             // Deleting row 1 moved the later rows up, so row 2 is now the value 3. Further down,
             // delete_rows(3, 5) removes 20 and 21, which empties a whole block of the run.
             await(c.update_rows(2, 3, "p", pairs({303, 304})));
             await(c.create_transaction());
             commit_rows(c, 20, 2);
             c.delete_rows(3, 5);
             await(c.create_transaction());
             commit_rows(c, 40, 2);
         },
         0, false},
        {"an update of a block added before the run is carried",
         [](auto& c) {
             commit_rows(c, 0, 3);
             commit_rows(c, 10, 3);
             commit_rows(c, 20, 3);
             // The run skips two commits, the schema and the rows 0 to 2. Row 0 therefore belongs
             // to a block outside the run, which the compaction does not rewrite, and its update
             // has to stay an operation.
             await(c.update_rows(0, 1, "p", pairs({99, 98})));
             await(c.create_transaction());
         },
         2, true},
        {"an update of a text column is carried",
         [](auto& c) {
             commit_rows(c, 0, 3);
             commit_rows(c, 10, 3);
             await(c.update_row(4, "t", nd::make_string_array("changed")));
             await(c.create_transaction());
         },
         0, true},
        {"a column created inside the run",
         [](auto& c) {
             commit_rows(c, 0, 3);
             c.create_column("n", int_column(), nd::array(std::int64_t{-1}));
             await(c.create_transaction());
             await(
                 c.append_rows({{"a", ints({7})}, {"p", pairs({70, 71})}, {"t", texts({"seven"})}, {"n", ints({70})}}));
             await(c.create_transaction());
             commit_rows(c, 30, 2);
         },
         0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        auto c = with_columns(open());
        k.history(*c);
        const auto before_a = state_of(*c, "a");
        const auto before_t = rows_of(*c, "t");
        const auto before_p = rows_of(*c, "p");
        // Only the history that creates "n" reaches four columns, so the other cases leave this
        // empty and skip the comparison below.
        const auto before_n = c->column_count() == 4 ? rows_of(*c, "n") : std::string();
        const auto before_files = datafiles_of(*reopen());

        const auto t = compact_run(k.skip);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(holds(*t, "updateData"), k.keeps_update);
        // The step works from the log and the branch and must leave this container without changes
        // of its own; its snapshot moves on in catch_up.
        EXPECT_FALSE(c->has_uncommitted_changes());
        catch_up(c);
        EXPECT_EQ(state_of(*c, "a"), before_a);
        EXPECT_EQ(rows_of(*c, "t"), before_t);
        EXPECT_EQ(rows_of(*c, "p"), before_p);
        EXPECT_LT(datafiles_of(*c).size(), before_files.size());

        auto fresh = reopen();
        EXPECT_EQ(state_of(*fresh, "a"), before_a);
        EXPECT_EQ(rows_of(*fresh, "t"), before_t);
        EXPECT_EQ(rows_of(*fresh, "p"), before_p);
        if (c->column_count() == 4) {
            EXPECT_EQ(rows_of(*c, "n"), before_n);
            EXPECT_EQ(rows_of(*fresh, "n"), before_n);
        }
    }
}

TEST_P(light_compaction, orders_head_operations_blocks_and_tail_operations)
{
    // The columns are created in the same commits as rows here, so the compactor has to pull the
    // creations apart from the blocks. Column "b" arrives in the third commit, after the deletion.
    auto c = open();
    c->create_column("a", int_column());
    await(c->append_rows({{"a", ints({1, 2, 3})}}));
    await(c->create_transaction());
    c->delete_row(0);
    await(c->create_transaction());
    c->create_column("b", int_column());
    await(c->append_rows({{"a", ints({4})}, {"b", ints({40})}}));
    await(c->create_transaction());

    const auto before = state_of(*c, "a");
    const auto t = compact_run();
    ASSERT_NE(t, nullptr);
    // Both column creations come first, in commit order; the deletion comes
    // after every block although it was committed before the last one.
    const auto names = type_names(*t);
    // Two creations, at least one block for each of the two appends and the deletion make five.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], "createColumn");
    EXPECT_EQ(names[1], "createColumn");
    EXPECT_EQ(names.back(), "deleteRows");
    catch_up(c);
    // The blocks keep the order in which they were committed, whatever the
    // ids of their columns: the first block of a segment places its rows.
    EXPECT_EQ(state_of(*c, "a"), before);
    EXPECT_EQ(state_of(*reopen(), "a"), before);
    EXPECT_EQ(rows_of(*reopen(), "b"), "[0,0,40]");
}

TEST_P(light_compaction, a_later_run_compacts_an_earlier_range_again)
{
    auto c = with_columns(open());
    commit_rows(*c, 0, 2);
    commit_rows(*c, 10, 2);
    ASSERT_NE(compact_run(), nullptr);
    catch_up(c);
    // The next run starts with the range file: its blocks are read from
    // their pieces of the packed files, and an update of one of them is
    // folded into a block re-encoded from a packed piece.
    commit_rows(*c, 20, 2);
    // Rows 1 and 2 hold the values 1 and 10, one from each of the two blocks that the first run
    // packed.
    await(c->update_rows(1, 3, "p", pairs({7, 8, 9, 10})));
    await(c->create_transaction());
    const auto before_a = state_of(*c, "a");
    const auto before_p = rows_of(*c, "p");
    EXPECT_EQ(before_p, "[[0,1],[7,8],[9,10],[110,111],[200,201],[210,211]]");

    // The run now begins with a range file, and write_range copies that file's client id instead
    // of taking its commit id, so the new range still reaches back to the first commit.
    const auto t = compact_run();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(holds(*t, "updateData"));
    catch_up(c);
    for (const auto& fresh : {c, reopen()}) {
        EXPECT_EQ(state_of(*fresh, "a"), before_a);
        EXPECT_EQ(rows_of(*fresh, "p"), before_p);
        EXPECT_EQ(datafiles_of(*fresh).size(), 3u);
    }
}

TEST_P(light_compaction, a_failed_compaction_commit_leaves_the_container_and_the_cached_head_as_they_were)
{
    auto c = with_columns(open());
    commit_rows(*c, 0, 2);
    const auto cached = branch_->cached_raw_snapshot();
    const auto held = c->snapshot();
    ASSERT_NE(cached, nullptr);
    // Plays a commit that failed: the result already holds an exception. refresh_after_compaction
    // has to pass that error on, and neither the branch's cached snapshot nor the container's may
    // move.
    async::result<std::string> failed;
    failed.state.emplace<async::result<std::string>::exception_index>(
        std::make_exception_ptr(std::runtime_error("claim conflict")));
    EXPECT_EQ(
        morvenic_test::failure_text<std::runtime_error>(morvenic::impl::refresh_after_compaction(c, std::move(failed))),
        "claim conflict");
    EXPECT_EQ(branch_->cached_raw_snapshot(), cached);
    EXPECT_EQ(c->snapshot(), held);
}

TEST_P(light_compaction, leaves_a_window_that_holds_a_heavy_compaction_as_it_is)
{
    auto c = with_columns(open());
    commit_rows(*c, 0, 2);
    commit_rows(*c, 10, 2);
    auto heavy = std::make_shared<morvlog::transaction>();
    await(c->heavy_compact(heavy));
    commit_rows(*c, 20, 2);
    const auto before = state_of(*c, "a");
    // Dropping the heavy remap would bring the superseded blocks back.
    EXPECT_EQ(compact_run(), nullptr);
    EXPECT_EQ(state_of(*reopen(), "a"), before);
    // A run after the heavy compaction is compacted.
    commit_rows(*c, 30, 2);
    const auto later = state_of(*c, "a");
    // The first four commits are the schema, two row commits and the heavy compaction, so skipping
    // them leaves the commits with 20 and 30.
    ASSERT_NE(compact_run(4), nullptr);
    catch_up(c);
    EXPECT_EQ(state_of(*c, "a"), later);
    EXPECT_EQ(state_of(*reopen(), "a"), later);
    EXPECT_EQ(rows_of(*c, "a"), "[0,1,10,11,20,21,30,31]");
}

TEST_P(light_compaction, answers_nothing_for_a_run_of_one_commit)
{
    auto c = with_columns(open());
    commit_rows(*c, 0, 3);
    // The run holds only the last commit.
    EXPECT_EQ(compact_run(2), nullptr);
}

TEST_P(light_compaction, a_failed_write_loses_nothing_and_a_retry_compacts)
{
    auto c = with_columns(open());
    for (int i = 0; i < 4; ++i) {
        commit_rows(*c, 10 * i, 2);
    }
    await(c->update_row(1, "a", nd::array(std::int64_t{77})));
    await(c->create_transaction());
    const auto before = state_of(*c, "a");
    const auto files = datafiles_of(*reopen());

    refusing_->refuse_datafiles = true;
    // Builds the same run as compact_run, but keeps the compactor's result unawaited so that its
    // error can be read. Commits without a file are left out, as in compact_run, which names the
    // range after files of the run.
    auto snapshot = await(log_->load_snapshot(branch_));
    std::vector<std::shared_ptr<morvlog::commit>> run;
    for (const auto& commit : snapshot->raw->visible_commits) {
        if (commit->file) {
            run.push_back(commit);
        }
    }
    auto failed = morvenic::impl::make_light_compactor(log_)(snapshot, run);
    EXPECT_FALSE(morvenic_test::failure_text<std::runtime_error>(std::move(failed)).empty());
    refusing_->refuse_datafiles = false;
    EXPECT_EQ(state_of(*reopen(), "a"), before);
    EXPECT_EQ(datafiles_of(*reopen()), files);

    ASSERT_NE(compact_run(), nullptr);
    catch_up(c);
    EXPECT_EQ(state_of(*c, "a"), before);
    EXPECT_EQ(state_of(*reopen(), "a"), before);
    EXPECT_LT(datafiles_of(*c).size(), files.size());
}

TEST_P(light_compaction, commits_landing_while_it_runs_are_kept)
{
    auto c = with_columns(open());
    for (int i = 0; i < 4; ++i) {
        commit_rows(*c, 10 * i, 2);
    }
    // The snapshot and the run are fixed before the other writer commits, so the range covers the
    // schema and the four row commits and nothing newer.
    auto snapshot = await(log_->load_snapshot(branch_));
    std::vector<std::shared_ptr<morvlog::commit>> run;
    for (const auto& commit : snapshot->raw->visible_commits) {
        if (commit->file) {
            run.push_back(commit);
        }
    }
    // Another writer commits rows, a deletion of a row of the run and an
    // update of one while the step builds its transaction.
    auto other = reopen();
    commit_rows(*other, 100, 3);
    other->delete_row(0);
    // After row 0 is deleted, row 1 is the value 10. Both changes were made against rows of the
    // run, so they hit the right rows of the packed blocks only if the row ids are kept.
    await(other->update_row(1, "a", nd::array(std::int64_t{111})));
    await(other->create_transaction());
    const auto expected = state_of(*reopen(), "a");

    auto t = await(morvenic::impl::make_light_compactor(log_)(snapshot, run));
    ASSERT_NE(t, nullptr);
    write_range(*t, run);
    catch_up(c);
    EXPECT_EQ(state_of(*c, "a"), expected);
    EXPECT_EQ(state_of(*reopen(), "a"), expected);
}

TEST_P(light_compaction, readers_on_other_threads_see_whole_states_while_it_runs)
{
    auto c = with_columns(open());
    for (int i = 0; i < 6; ++i) {
        commit_rows(*c, 10 * i, 2);
    }
    const auto expected = state_of(*c, "a");
    // Row ids are part of the compared state, since a light compaction keeps them. A failed
    // ASSERT_NE only returns from the lambda, so the reader threads are still stopped and joined.
    const auto seen_wrong = morvenic_test::reads_differing_while([&] { return state_of(*c, "a"); }, expected,
                                                                 [&] {
                                                                     ASSERT_NE(compact_run(), nullptr);
                                                                     catch_up(c);
                                                                 });
    EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.front();
    EXPECT_EQ(state_of(*c, "a"), expected);
}

INSTANTIATE_TEST_SUITE_P(stores, light_compaction,
                         ::testing::Values(morvenic_test::store_kind::local, morvenic_test::store_kind::memory),
                         morvenic_test::store_name);

} // namespace
