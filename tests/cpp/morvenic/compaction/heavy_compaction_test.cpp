/*
 * Tests heavy compaction of a data container: the row blocks at the end of a branch are copied
 * into one new block, and old row ids are translated to the ids of the copies. A test builds a
 * history with with_columns and commit_rows, runs heavy_compact from the fixture and then compares
 * rows, row ids and the stored commit files. Reading through reopen() checks what the store holds,
 * while reading through the compacting container checks its state in memory. Refused writes, a
 * second writer and concurrent readers are tried as well.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/compaction/heavy_compaction.hpp"
#include "morvenic/compaction_support.hpp"
#include "morvlog/commit/abandoned_commits.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/listing.hpp"
#include "support/eventually.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::compaction_test;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;
using morvenic_test::texts;

using container_ptr = std::shared_ptr<morvenic::data_container>;

// One call makes one commit, which the tests rely on when they count files and commit ids. Column
// "t" gets "r" plus the value, so {1, 2} stores "r1" and "r2". Histories that fill a third column
// append their rows directly.
void commit_rows(morvenic::data_container& c, std::initializer_list<std::int64_t> values)
{
    icm::vector<nd::array> names;
    for (const auto v : values) {
        names.push_back(nd::make_string_array("r" + std::to_string(v)));
    }
    await(c.append_rows({{"a", ints(values)}, {"t", nd::impl::make_dynamic_array(std::move(names))}}));
    await(c.create_transaction());
}

// Commits the schema on its own, so it is the first commit of the branch and the rows start with
// the second. The tail that a heavy compaction copies begins after the newest schema change.
container_ptr with_columns(const container_ptr& c)
{
    c->create_column("a", int_column());
    c->create_column("t", morvenic_core::type::make_text());
    await(c->create_transaction());
    return c;
}

std::vector<std::uint64_t> ids_in_order(const morvenic::data_container& c)
{
    const auto ids = row_ids_of(c);
    std::vector<std::uint64_t> out;
    for (std::uint64_t p = 0; p < ids.size(); ++p) {
        out.push_back(ids.row_id_at(p));
    }
    return out;
}

class heavy_compaction : public compaction_test {
protected:
    void heavy_compact(const container_ptr& c)
    {
        auto t = std::make_shared<morvlog::transaction>();
        t->message = "Heavy compaction";
        await(c->heavy_compact(t));
    }

    // Lists what the store holds rather than what a container remembers, so lists taken before and
    // after show whether a compaction wrote a commit.
    std::vector<morvlog::commit_file> commit_files()
    {
        return await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    }
};

// One history with what must hold after its compaction. The rows are the JSON text of column "a",
// checked before and after, since the compaction must not change them.
struct heavy_case {
    const char* name;
    std::function<void(morvenic::data_container&)> history;
    const char* rows;
    // Segments of the branch after the compaction.
    std::size_t segments;
};

TEST_P(heavy_compaction, copies_the_live_rows_of_the_tail_into_one_block_and_remaps_their_ids)
{
    const std::vector<heavy_case> cases = {
        {"appends",
         [](auto& c) {
             commit_rows(c, {1, 2, 3});
             commit_rows(c, {4, 5, 6});
             commit_rows(c, {7});
         },
         "[1,2,3,4,5,6,7]", 1},
        {"deletes and updates",
         [](auto& c) {
             commit_rows(c, {1, 2, 3});
             commit_rows(c, {4, 5, 6});
             // Positions shift at once: deleting row 1 of [1,2,3,4,5,6] leaves [1,3,4,5,6], so the
             // next delete at row 3 removes the value 5. Row 0 then becomes 10, which gives
             // [10,3,4,6] before the last append.
             c.delete_row(1);
             c.delete_row(3);
             await(c.update_row(0, "a", nd::array(std::int64_t{10})));
             await(c.create_transaction());
             commit_rows(c, {7, 8});
         },
         "[10,3,4,6,7,8]", 1},
        {"only the blocks after a schema change",
         [](auto& c) {
             commit_rows(c, {1, 2});
             c.create_column("n", int_column(), nd::array(std::int64_t{0}));
             await(c.create_transaction());
             // These two single-row blocks follow the schema change and become one block. The
             // block with 1 and 2 lies before it and stays, which makes two segments.
             await(c.append_rows({{"a", ints({3})}, {"t", texts({"r3"})}, {"n", ints({30})}}));
             await(c.create_transaction());
             await(c.append_rows({{"a", ints({4})}, {"t", texts({"r4"})}, {"n", ints({40})}}));
             await(c.create_transaction());
         },
         "[1,2,3,4]", 2},
        {"every row of the tail deleted",
         [](auto& c) {
             commit_rows(c, {1, 2});
             commit_rows(c, {3});
             c.delete_rows(0, 3);
             await(c.create_transaction());
         },
         "[]", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each history needs an empty dataset. The framework has already run SetUp once, so that
        // dataset is torn down before a new one is made.
        TearDown();
        SetUp();
        auto c = with_columns(open());
        k.history(*c);
        ASSERT_EQ(rows_of(*c, "a"), k.rows);
        const auto before_t = rows_of(*c, "t");
        const auto before_ids = ids_in_order(*c);
        const auto files_before = commit_files().size();

        heavy_compact(c);
        EXPECT_EQ(commit_files().size(), files_before + 1);
        for (const auto& fresh : {c, reopen()}) {
            EXPECT_EQ(rows_of(*fresh, "a"), k.rows);
            EXPECT_EQ(rows_of(*fresh, "t"), before_t);
            EXPECT_EQ(row_ids_of(*fresh).runs().size(), k.segments);
            // Every old row id translates to the new id of the same row.
            const auto after_ids = ids_in_order(*fresh);
            ASSERT_EQ(after_ids.size(), before_ids.size());
            for (std::size_t p = 0; p < before_ids.size(); ++p) {
                // The flag must be true even for rows outside the copied tail, such as 1 and 2 in
                // the schema case, whose block stays.
                EXPECT_EQ(fresh->map_through_heavy_remaps(before_ids[p]), std::make_pair(after_ids[p], true));
            }
        }
        if (k.segments == 2) {
            EXPECT_EQ(rows_of(*reopen(), "n"), "[0,0,30,40]");
        }
    }
}

TEST_P(heavy_compaction, names_its_commit_after_the_newest_tail_commit)
{
    auto c = with_columns(open());
    commit_rows(*c, {1});
    commit_rows(*c, {2});
    heavy_compact(c);
    const auto files = commit_files();
    ASSERT_EQ(files.size(), 4u);
    // The name holds the commit id in ten digits, the kind 'u' and eight hex digits: 3 becomes
    // 0000000003 and 99999999 becomes 05f5e0ff. The compaction takes the id of the newest commit
    // it covers, here 3, and not a new one.
    EXPECT_EQ(files.back().file_name().substr(0, 19), "0000000003u05f5e0ff");
    const auto snapshot = await(log_->load_snapshot(branch_));
    // Commit 1 is the schema, so the tail spans commits 2 to 3.
    EXPECT_EQ(snapshot->commits.back()->message, std::optional<std::string>("Heavy compaction (range 2..3)"));
    EXPECT_EQ(morvenic::impl::heavy_commit_message(7, 42), "Heavy compaction (range 7..42)");
}

TEST_P(heavy_compaction, writes_nothing_without_a_tail)
{
    const std::vector<std::pair<const char*, std::function<void(container_ptr&)>>> cases = {
        {"no rows", [](auto&) {}},
        {"newest commit changes the schema",
         [](auto& c) {
             commit_rows(*c, {1, 2});
             c->create_column("n", int_column());
             await(c->create_transaction());
         }},
        {"newest commit is a heavy compaction",
         [this](auto& c) {
             commit_rows(*c, {1, 2});
             commit_rows(*c, {3});
             heavy_compact(c);
         }},
        {"the tail only deletes",
         [this](auto& c) {
             commit_rows(*c, {1, 2});
             commit_rows(*c, {3});
             heavy_compact(c);
             // The rows already lie in one block and the delete adds none, so there is nothing new
             // to copy.
             c->delete_row(0);
             await(c->create_transaction());
         }},
    };
    for (const auto& [name, history] : cases) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        auto c = with_columns(open());
        history(c);
        const auto files = commit_files();
        const auto rows = rows_of(*c, "a");
        heavy_compact(c);
        EXPECT_EQ(commit_files(), files);
        EXPECT_EQ(rows_of(*c, "a"), rows);
    }
}

TEST_P(heavy_compaction, a_failed_write_loses_nothing_and_a_retry_compacts)
{
    auto c = with_columns(open());
    commit_rows(*c, {1, 2, 3});
    commit_rows(*c, {4, 5});
    c->delete_row(2);
    await(c->create_transaction());
    const auto files = commit_files();

    // The datafile of the new block cannot be written, so the call must fail and no commit may be
    // stored for it.
    refusing_->refuse_datafiles = true;
    auto t = std::make_shared<morvlog::transaction>();
    EXPECT_FALSE(morvenic_test::failure_text<std::runtime_error>(c->heavy_compact(t)).empty());
    refusing_->refuse_datafiles = false;
    EXPECT_EQ(commit_files(), files);
    EXPECT_EQ(rows_of(*reopen(), "a"), "[1,2,4,5]");

    // The retry uses the same container, so the failed attempt must not leave state in it that
    // blocks or distorts the next one.
    heavy_compact(c);
    EXPECT_EQ(commit_files().size(), files.size() + 1);
    EXPECT_EQ(rows_of(*c, "a"), "[1,2,4,5]");
    EXPECT_EQ(rows_of(*reopen(), "a"), "[1,2,4,5]");
    EXPECT_EQ(row_ids_of(*reopen()).runs().size(), 1u);
}

TEST_P(heavy_compaction, changes_committed_by_an_older_handle_reach_the_copied_rows)
{
    auto c = with_columns(open());
    commit_rows(*c, {1, 2, 3});
    commit_rows(*c, {4, 5});
    // A second writer that opened the branch before the compaction deletes
    // the second row and updates the fourth by their old row ids.
    auto other = reopen();
    heavy_compact(c);

    // Row 1 holds 2. Once it is gone the handle sees [1,3,4,5], so row 3 is the value 5, and that
    // one becomes 40.
    other->delete_row(1);
    await(other->update_row(3, "a", nd::array(std::int64_t{40})));
    await(other->append_rows({{"a", ints({6})}, {"t", texts({"r6"})}}));
    await(other->create_transaction());
    EXPECT_EQ(rows_of(*reopen(), "a"), "[1,3,4,40,6]");
    await(c->refresh());
    EXPECT_EQ(rows_of(*c, "a"), "[1,3,4,40,6]");
}

TEST_P(heavy_compaction, rows_committed_by_another_thread_while_it_runs_are_kept_once)
{
    auto c = with_columns(open());
    for (int i = 0; i < 4; ++i) {
        commit_rows(*c, {10 * i, 10 * i + 1});
    }
    auto other = reopen();
    std::atomic<bool> done{false};
    std::vector<std::int64_t> appended;
    std::thread writer([&] {
        // Runs until told to stop, but commits at least the four values 100 to 103 even if the
        // compactions finish first.
        for (std::int64_t v = 100; !done.load() || v < 104; ++v) {
            commit_rows(*other, {v});
            appended.push_back(v);
        }
    });
    for (int i = 0; i < 3; ++i) {
        heavy_compact(c);
    }
    done = true;
    writer.join();
    // Every row once, in commit order: commits that arrive while a
    // compaction runs come after it.
    std::string expected = "[0,1,10,11,20,21,30,31";
    for (const auto v : appended) {
        expected += "," + std::to_string(v);
    }
    expected += "]";
    EXPECT_EQ(rows_of(*reopen(), "a"), expected);
}

TEST_P(heavy_compaction, fills_a_commit_still_unwritten_below_the_head_before_it_compacts)
{
    auto c = with_columns(open());
    commit_rows(*c, {1, 2});
    // A writer has claimed the next id and is still writing its commit when
    // a later append is stored above it (appends store their file first and
    // wait for the ids below afterwards).
    const auto claimed = await(morvlog::claim_commit_base(writer_, "b1"));
    auto other = reopen();
    await(other->append_rows({{"a", ints({3})}, {"t", texts({"r3"})}}));
    // Kept as a pending result, since the commit waits for the claimed id below it. The setup
    // needs that id still open when the compaction starts.
    auto later = other->create_transaction();
    const auto stored = [this](std::uint32_t id) {
        const auto files = commit_files();
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.commit_id() == id; });
    };
    // The file is stored in the background, so the test polls for it. The asserts then pin down
    // the starting state before the compaction.
    test_support::eventually([&] { return stored(claimed + 1); });
    ASSERT_TRUE(stored(claimed + 1));
    ASSERT_FALSE(stored(claimed));

    heavy_compact(c);
    // The hole is filled before the compaction's file is named: a late file
    // of the claimed id can no longer sort before it with rows the new block
    // follows; its claimant commits again above the compaction.
    const auto files = commit_files();
    const auto marker = morvlog::impl::abandoned_marker_path("b1", claimed);
    const auto heavy = std::string(morvlog::commit_file::make("b1", claimed + 1, 99999999u, 'u').stem());
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.path == marker; }));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.stem() == heavy; }));
    await(std::move(later));
    commit_rows(*c, {4});
    EXPECT_EQ(rows_of(*reopen(), "a"), "[1,2,3,4]");
    // One segment is the compacted block with 1, 2 and 3, the other is the block with 4 committed
    // after it.
    EXPECT_EQ(row_ids_of(*reopen()).runs().size(), 2u);
}

TEST_P(heavy_compaction, readers_on_other_threads_see_whole_states_while_it_runs)
{
    auto c = with_columns(open());
    for (int i = 0; i < 5; ++i) {
        commit_rows(*c, {2 * i, 2 * i + 1});
    }
    // Rows are compared without their ids, because a heavy compaction gives the copied rows new
    // ids while values and order stay.
    const auto expected = rows_of(*c, "a");
    const auto wrong =
        morvenic_test::reads_differing_while([&] { return rows_of(*c, "a"); }, expected, [&] { heavy_compact(c); });
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(row_ids_of(*c).runs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(stores, heavy_compaction,
                         ::testing::Values(morvenic_test::store_kind::local, morvenic_test::store_kind::memory),
                         morvenic_test::store_name);

} // namespace
