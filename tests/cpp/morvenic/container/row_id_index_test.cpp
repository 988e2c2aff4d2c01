/*
 * Checks the two-way mapping of row_id_index between row positions and row ids, and the joining of
 * ranges in row_id_range_set. The index keeps runs in position order, each holding the live
 * offsets of one segment as intervals; a row's position is its run's first_position plus the live
 * offsets before it. A segment has to be opened before rows are appended, and closing it moves it
 * from the current segment into the registry. The tests change small indexes, compare them with
 * literal numbers, and often walk the result with expect_consistent to catch a count or
 * first_position that was not moved along.
 */
#include "morvenic/container/row_id_index.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

using morvenic::impl::row_id_index;
using morvenic::impl::row_id_range_set;
using intervals_t = std::map<std::uint32_t, std::uint32_t>;

// The range tests rely on ids ordering by segment first and offset second: the range from 8:4 up
// to 9:2 takes in the end of segment 8 and offsets 0 and 1 of segment 9.
std::uint64_t id(std::uint32_t segment, std::uint32_t offset)
{
    return row_id_index::make_row_id(segment, offset);
}

// Everything the index holds, for comparing two indexes.
struct index_image {
    struct run_image {
        // Maps the first offset of an interval to its length, not to its end: {2, 4} stands for
        // offsets 2 to 5.
        intervals_t intervals;
        std::uint32_t count;
        std::uint64_t first_position;
        std::uint32_t segment;
        bool operator==(const run_image&) const = default;
    };
    std::vector<run_image> runs;
    std::map<std::uint32_t, std::uint64_t> registry;
    std::uint32_t current;
    bool operator==(const index_image&) const = default;
};

// Copies the contents by value, so an image taken before a change stays as it was while the index
// moves on.
index_image image_of(const row_id_index& index)
{
    index_image image{{}, index.segment_registry(), index.current_segment()};
    for (const auto& run : index.runs()) {
        image.runs.push_back({run.intervals, run.count, run.first_position, run.segment});
    }
    return image;
}

// Checks that positions and row ids agree over the whole index.
void expect_consistent(const row_id_index& index)
{
    // Counts the live rows of the runs already walked, which is what the next run's first_position
    // has to equal. A run without live rows adds nothing, so it shares its position with the run
    // after it.
    std::uint64_t position = 0;
    for (const auto& run : index.runs()) {
        // A failed ASSERT leaves only this helper, which must return void for that; the calling
        // test goes on.
        ASSERT_EQ(run.first_position, position) << "segment " << run.segment;
        std::uint64_t live = 0;
        for (const auto& [start, length] : run.intervals) {
            for (std::uint32_t k = 0; k < length; ++k) {
                const auto row_id = id(run.segment, start + k);
                ASSERT_EQ(index.row_id_at(position + live), row_id);
                ASSERT_EQ(index.position_of(row_id), position + live);
                ++live;
            }
        }
        ASSERT_EQ(run.count, live) << "segment " << run.segment;
        position += live;
    }
    ASSERT_EQ(index.size(), position);
}

// Runs A (10 rows), B (5 rows), C (4 rows), all committed.
row_id_index three_runs()
{
    // The segment numbers are deliberately not ascending, so position order (100, 7, 3000000000)
    // differs from id order. The runs cover positions 0 to 9, 10 to 14 and 15 to 18.
    row_id_index index;
    index.add_run(100, 10);
    index.add_run(7, 5);
    index.add_run(3000000000u, 4);
    return index;
}

TEST(row_id_index, empty_index_has_no_rows_and_no_segment)
{
    row_id_index index;
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.current_segment(), row_id_index::no_segment);
    EXPECT_TRUE(index.runs().empty());
    // With no runs, the lookups by id answer null or false, while asking for the row at a position
    // throws.
    EXPECT_EQ(index.lower_bound(id(0, 0)), nullptr);
    EXPECT_FALSE(index.contains(id(5, 0)));
    EXPECT_THROW((void)index.row_id_at(0), std::out_of_range);
}

TEST(row_id_index, add_run_places_runs_in_position_order_and_registers_them)
{
    auto index = three_runs();
    EXPECT_EQ(index.size(), 19u);
    ASSERT_EQ(index.runs().size(), 3u);
    EXPECT_EQ(index.runs()[1].first_position, 10u);
    EXPECT_EQ(index.runs()[2].first_position, 15u);
    // The registry maps a segment to the place of its run in runs(): 7 was added second, so it
    // maps to 1. Runs added whole count as closed, so there is no current segment.
    EXPECT_EQ(index.segment_registry(), (std::map<std::uint32_t, std::uint64_t>{{7, 1}, {100, 0}, {3000000000u, 2}}));
    EXPECT_EQ(index.current_segment(), row_id_index::no_segment);
    expect_consistent(index);
}

TEST(row_id_index, open_segment_draws_a_number_and_appends_an_empty_run)
{
    // The number is drawn at random, so one round would prove little about its range; each round
    // starts from a fresh index.
    for (int round = 0; round < 200; ++round) {
        auto index = three_runs();
        const auto segment = index.open_segment();
        ASSERT_GE(segment, 1u);
        ASSERT_LE(segment, 4294967294u);
        ASSERT_EQ(index.current_segment(), segment);
        ASSERT_EQ(index.runs().size(), 4u);
        ASSERT_EQ(index.runs().back().segment, segment);
        ASSERT_EQ(index.runs().back().count, 0u);
        // The empty run starts where the next row will go, right behind the 19 rows present.
        ASSERT_EQ(index.runs().back().first_position, 19u);
        // The open segment is found through the last run, not the registry.
        ASSERT_FALSE(index.segment_registry().contains(segment));
        ASSERT_TRUE(index.has_segment(segment));
    }
}

// A heavy compaction draws its segment in an empty working index while the
// branch's kept rows still carry their segments: the draw must avoid both.
TEST(row_id_index, open_segment_avoids_the_segments_of_another_index)
{
    // The index draws from this same engine, so its state is saved here and put back after each
    // seeded draw, to keep the fixed seed from leaking into other tests.
    auto& engine = base::random_engine();
    const auto saved = engine;
    engine.seed(20261227);
    // Drawing from a copy tells the coming number without moving the real engine. The bounds have
    // to match those open_segment draws with, or the prediction fails; the last check of this test
    // confirms it.
    auto preview = engine;
    const auto first_draw = static_cast<std::uint32_t>(base::uniform_int(preview, 1, 4294967294u));

    row_id_index branch;
    // Occupies the very number the seeded draw gives first, so open_segment(branch) has to pass it
    // over.
    branch.add_run(first_draw, 4);
    engine.seed(20261227);
    row_id_index working;
    const auto segment = working.open_segment(branch);
    engine = saved;

    EXPECT_NE(segment, first_draw);
    EXPECT_FALSE(branch.has_segment(segment));
    EXPECT_EQ(working.current_segment(), segment);
    // Without the other index the same draw takes the first number.
    engine.seed(20261227);
    row_id_index alone;
    EXPECT_EQ(alone.open_segment(), first_draw);
    engine = saved;
}

TEST(row_id_index, append_and_close_segment)
{
    auto index = three_runs();
    // Appending zero rows is accepted even while no segment is open, and changes nothing.
    index.append(0);
    EXPECT_EQ(index.size(), 19u);
    const auto segment = index.open_segment();
    index.append(0);
    EXPECT_EQ(index.size(), 19u);
    index.append(3);
    index.append(2);
    EXPECT_EQ(index.size(), 24u);
    // Both appends grow one interval, 3 + 2 offsets, instead of leaving two that touch.
    EXPECT_EQ(index.runs().back().intervals, (intervals_t{{0, 5}}));
    EXPECT_EQ(index.position_of(id(segment, 4)), 23u);
    EXPECT_EQ(index.row_id_at(19), id(segment, 0));

    index.close_segment();
    EXPECT_EQ(index.current_segment(), row_id_index::no_segment);
    // Closing only registers the run, at place 3 behind the three others; its ids and positions
    // stay the same.
    EXPECT_EQ(index.segment_registry().at(segment), 3u);
    EXPECT_EQ(index.position_of(id(segment, 4)), 23u);
    expect_consistent(index);
}

TEST(row_id_index, append_continues_after_the_last_interval_even_with_holes)
{
    row_id_index index;
    const auto segment = index.open_segment();
    index.append(4);
    index.erase(id(segment, 1));
    index.append(2);
    // Offsets 0 to 3 less the erased 1 leave {0, 1} and {2, 2}. The next two rows take offsets 4
    // and 5, making {2, 4}: the hole is not filled, so a deleted id is not given to a new row.
    EXPECT_EQ(index.runs().back().intervals, (intervals_t{{0, 1}, {2, 4}}));
    EXPECT_EQ(index.size(), 5u);
    expect_consistent(index);
}

TEST(row_id_index, erasing_the_last_live_offset_keeps_the_run_with_count_zero)
{
    row_id_index index;
    index.add_run(100, 2);
    index.add_run(7, 1);
    index.add_run(9, 3);
    // The run has to stay although it is empty: the registry holds places in runs(), and removing
    // place 1 would shift the place of segment 9.
    index.erase(id(7, 0));

    ASSERT_EQ(index.runs().size(), 3u);
    const auto& emptied = index.runs()[1];
    EXPECT_EQ(emptied.segment, 7u);
    EXPECT_EQ(emptied.count, 0u);
    EXPECT_TRUE(emptied.intervals.empty());
    // Two runs now start at position 2, and a lookup of that position must pick the one that has
    // rows.
    EXPECT_EQ(emptied.first_position, index.runs()[2].first_position);
    EXPECT_EQ(index.runs()[2].first_position, 2u);
    EXPECT_EQ(index.size(), 5u);
    // The emptied run is passed over when positions are resolved.
    EXPECT_EQ(index.row_id_at(2), id(9, 0));
    EXPECT_EQ(index.row_id_at(1), id(100, 1));
    EXPECT_TRUE(index.has_segment(7));
    expect_consistent(index);
}

TEST(row_id_index, erasing_the_last_rows_of_the_last_run_leaves_an_empty_last_run)
{
    row_id_index index;
    index.add_run(100, 2);
    index.add_run(7, 1);
    index.erase(id(7, 0));
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.runs().back().first_position, 2u);
    // Position 2 equals the first_position of the emptied last run, yet no row follows, so the
    // lookup must throw and not settle on that run.
    EXPECT_THROW((void)index.row_id_at(2), std::out_of_range);
    EXPECT_EQ(index.row_id_at(1), id(100, 1));
}

TEST(row_id_index, erasing_an_id_that_is_not_live_changes_nothing)
{
    auto index = three_runs();
    index.erase(id(7, 2));
    // Taken after the one erase that counts, so the calls below are measured against an index that
    // already has a hole.
    const auto before = image_of(index);
    index.erase(id(7, 2));  // already deleted
    index.erase(id(7, 5));  // beyond the run
    index.erase(id(55, 0)); // unknown segment
    index.erase(id(0, 0));  // no segment
    EXPECT_EQ(image_of(index), before);
}

TEST(row_id_index, erase_splits_intervals_and_shifts_later_runs)
{
    auto index = three_runs();
    index.erase(id(100, 4));
    index.erase(id(100, 0));
    index.erase(id(100, 9));
    // Erasing 4 splits the ten offsets into {0, 4} and {5, 5}; erasing 0 then trims the front of
    // the first part and erasing 9 the end of the second.
    EXPECT_EQ(index.runs()[0].intervals, (intervals_t{{1, 3}, {5, 4}}));
    EXPECT_EQ(index.runs()[0].count, 7u);
    // Three rows went from the run in front, so both later runs move down by three: 10 to 7 and 15
    // to 12.
    EXPECT_EQ(index.runs()[1].first_position, 7u);
    EXPECT_EQ(index.runs()[2].first_position, 12u);
    EXPECT_EQ(index.size(), 16u);
    expect_consistent(index);
}

TEST(row_id_index, position_of_offsets_that_are_not_live)
{
    row_id_index index;
    index.add_run(1, 10);
    index.add_run(5, 12);
    // Segment 5 keeps [2, 4) and [7, 9): positions 10..13.
    for (std::uint32_t offset : {0u, 1u, 4u, 5u, 6u, 9u, 10u, 11u}) {
        index.erase(id(5, offset));
    }
    ASSERT_EQ(index.runs()[1].intervals, (intervals_t{{2, 2}, {7, 2}}));

    struct probe {
        std::uint32_t offset;
        std::uint64_t position;
    };
    // An offset that is not live resolves to the position of the next live row of its run. Past
    // the last interval it resolves to the run's end, here 10 + 4 = 14, however far out the offset
    // lies.
    const std::vector<probe> probes = {
        {0, 10}, // below the first interval: the run's first position
        {2, 10}, // live
        {3, 11}, // live
        {4, 12}, // gap: the next live row
        {6, 12}, // gap, just before the next interval
        {8, 13}, // live, second interval
        {9, 14}, // beyond the last interval
        {1000, 14},
    };
    for (const auto& [offset, position] : probes) {
        EXPECT_EQ(index.position_of(id(5, offset)), position) << "offset " << offset;
    }
    // An unknown segment has no run to give a position, so it throws, unlike a dead offset of a
    // known one.
    EXPECT_THROW((void)index.position_of(id(6, 0)), std::out_of_range);
}

TEST(row_id_index, row_id_at_across_runs)
{
    auto index = three_runs();
    index.erase(id(7, 0));
    index.erase(id(7, 2));
    struct probe {
        std::uint64_t position;
        std::uint64_t row_id;
    };
    // Segment 7 keeps offsets 1, 3 and 4 at positions 10 to 12, so the third run starts at 13 and
    // 16 is the last valid position.
    const std::vector<probe> probes = {
        {0, id(100, 0)}, {9, id(100, 9)},          {10, id(7, 1)},           {11, id(7, 3)},
        {12, id(7, 4)},  {13, id(3000000000u, 0)}, {16, id(3000000000u, 3)},
    };
    for (const auto& [position, row_id] : probes) {
        EXPECT_EQ(index.row_id_at(position), row_id) << "position " << position;
    }
    EXPECT_THROW((void)index.row_id_at(17), std::out_of_range);
    expect_consistent(index);
}

TEST(row_id_index, insert_range_merges_and_counts_only_new_offsets)
{
    row_id_index index;
    // A run of zero rows to fill by hand; the run behind it shows whether first_position follows
    // each insertion.
    index.add_run(1, 0);
    index.add_run(2, 3);
    // runs() hands out const runs, while insert_range takes one it can change, hence the cast. No
    // run is added or removed below, which could leave this reference dangling.
    auto& run = const_cast<morvenic::impl::row_id_run&>(index.runs()[0]);

    index.insert_range(run, 4, 4); // empty
    EXPECT_TRUE(run.intervals.empty());

    // The end is exclusive, so each call adds two offsets. The higher range goes in first to show
    // that the order of insertion does not matter.
    index.insert_range(run, 10, 12);
    index.insert_range(run, 2, 4);
    EXPECT_EQ(run.count, 4u);
    EXPECT_EQ(index.runs()[1].first_position, 4u);

    // Touches [2, 4) and overlaps [10, 12): one interval [2, 13).
    index.insert_range(run, 4, 13);
    EXPECT_EQ(run.intervals, (intervals_t{{2, 11}}));
    // Of the nine offsets in [4, 13), 10 and 11 were already there, so the count grows by seven,
    // from 4 to 11.
    EXPECT_EQ(run.count, 11u);

    // Single offsets: the shortcut after the end and an inner one that is
    // already present.
    index.insert_range(run, 13, 14);
    index.insert_range(run, 5, 6);
    index.insert_range(run, 0, 1);
    // Offset 13 extends the interval and 5 adds nothing; 0 stays apart because offset 1 is still
    // missing.
    EXPECT_EQ(run.intervals, (intervals_t{{0, 1}, {2, 12}}));
    EXPECT_EQ(run.count, 13u);
    // Joins two intervals.
    index.insert_range(run, 1, 2);
    EXPECT_EQ(run.intervals, (intervals_t{{0, 14}}));
    EXPECT_EQ(run.count, 14u);
    EXPECT_EQ(index.runs()[1].first_position, 14u);
    EXPECT_EQ(index.size(), 17u);
    expect_consistent(index);
}

TEST(row_id_index, erase_of_a_range_set_matches_erasing_each_id)
{
    // Builds the same index twice, once for each way of erasing, so that any difference comes from
    // the erase itself.
    const auto build = [] {
        auto index = three_runs();
        index.add_run(8, 6);
        index.add_run(9, 3);
        index.erase(id(7, 3));
        return index;
    };
    row_id_range_set ids;
    ids.insert_range(id(100, 2), id(100, 5));
    ids.insert(id(100, 9));
    ids.insert_range(id(7, 1), id(7, 5)); // holds the deleted 7:3
    ids.insert(id(55, 1));                // unknown segment
    // Spans segments 8 and 9 and the segment numbers between them.
    ids.insert_range(id(8, 4), id(9, 2));

    // The reference erases, one at a time from the highest, every live id
    // the set holds (the others change nothing).
    auto one_by_one = build();
    // The ids are collected before anything is erased, since erasing would change the intervals
    // this loop walks over.
    std::vector<std::uint64_t> doomed;
    for (const auto& run : one_by_one.runs()) {
        for (const auto& [start, length] : run.intervals) {
            for (std::uint32_t k = 0; k < length; ++k) {
                if (ids.contains(id(run.segment, start + k))) {
                    doomed.push_back(id(run.segment, start + k));
                }
            }
        }
    }
    // Sorting through reverse iterators puts the highest id first.
    std::sort(doomed.rbegin(), doomed.rend());
    for (const auto row_id : doomed) {
        one_by_one.erase(row_id);
    }
    auto at_once = build();
    at_once.erase(ids);

    EXPECT_EQ(image_of(at_once), image_of(one_by_one));
    // The range that starts at 8:4 takes offsets 4 and 5 from segment 8. It ends before 9:2, so
    // that row survives.
    EXPECT_EQ(at_once.runs()[3].intervals, (intervals_t{{0, 4}}));
    EXPECT_EQ(at_once.runs()[4].intervals, (intervals_t{{2, 1}}));
    // 27 live rows; 100 loses 4, 7 loses 3 (7:3 was gone), 8 and 9 two each.
    EXPECT_EQ(at_once.size(), 27u - 4u - 3u - 2u - 2u);
    expect_consistent(at_once);
}

TEST(row_id_index, remove_last_run_drops_its_registry_entry_or_current_segment)
{
    auto index = three_runs();
    index.remove_last_run();
    EXPECT_EQ(index.runs().size(), 2u);
    EXPECT_FALSE(index.has_segment(3000000000u));
    EXPECT_EQ(index.size(), 15u);

    const auto segment = index.open_segment();
    index.append(2);
    // The open run has no registry entry, so removing it has to reset the current segment instead;
    // otherwise that would name a run that is gone.
    index.remove_last_run();
    EXPECT_EQ(index.current_segment(), row_id_index::no_segment);
    EXPECT_FALSE(index.has_segment(segment));
    EXPECT_EQ(index.size(), 15u);
}

TEST(row_id_index, pop_last_offset_and_clear)
{
    auto index = three_runs();
    const auto segment = index.open_segment();
    index.append(3);
    index.pop_last_offset();
    EXPECT_EQ(index.runs().back().intervals, (intervals_t{{0, 2}}));
    EXPECT_EQ(index.size(), 21u);
    index.pop_last_offset();
    index.pop_last_offset();
    index.pop_last_offset(); // nothing left: no change
    EXPECT_TRUE(index.runs().back().intervals.empty());
    EXPECT_EQ(index.size(), 19u);
    // Popping the last offset leaves the empty run open for further rows, unlike remove_last_run,
    // which ends the segment.
    EXPECT_EQ(index.current_segment(), segment);

    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.runs().empty());
    EXPECT_TRUE(index.segment_registry().empty());
    EXPECT_EQ(index.current_segment(), row_id_index::no_segment);
}

// A run handed in whose intervals touch or whose count is not what they
// hold would place rows at wrong positions: where the checks are built, it
// stops at once.
TEST(row_id_index_checks_death, a_run_of_touching_intervals_or_a_wrong_count_aborts_where_checks_are_on)
{
#if !defined(MORVENIC_CHECKS)
    GTEST_SKIP() << "this build leaves the hot-path checks out";
#else
    // In this style the child process starts the test binary anew instead of continuing from a
    // bare fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct bad_run {
        const char* name;
        intervals_t intervals;
        std::uint32_t count;
        const char* message;
    };
    // In the first three cases the count equals the sum of the lengths, such as 2 + 3 = 5, so only
    // the interval checks can stop them. The last has sound intervals and a wrong count.
    const bad_run cases[] = {
        {"touching intervals", {{0, 2}, {2, 3}}, 5, "a row id run holds touching or overlapping intervals"},
        {"overlapping intervals", {{0, 4}, {2, 3}}, 7, "a row id run holds touching or overlapping intervals"},
        {"an empty interval", {{0, 2}, {5, 0}}, 2, "a row id run holds an empty interval"},
        {"a count above the offsets", {{0, 3}}, 4, "a row id run's count differs from the offsets its intervals hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so its abort does not end the loop, and the
        // message is matched against what the child writes to stderr.
        EXPECT_DEATH(
            {
                row_id_index index;
                index.add_run(7, c.intervals, c.count);
            },
            c.message);
    }
    // Runs that are right pass.
    row_id_index index;
    // One missing offset, here 2, is enough to keep two intervals from touching.
    index.add_run(7, intervals_t{{0, 2}, {3, 3}}, 5);
    EXPECT_EQ(index.size(), 5u);
#endif
}

TEST(row_id_range_set, inserting_an_id_between_two_ranges_joins_them)
{
    // [10, 15) and [16, 20) lack only 15 between them, 5 + 4 = 9 ids. Inserting it must leave one
    // range of ten, since runs() maps a first id to a length.
    row_id_range_set ids;
    ids.insert_range(10, 15);
    ids.insert_range(16, 20);
    ASSERT_EQ(ids.size(), 9u);
    ids.insert(15);
    EXPECT_EQ(ids.runs(), (std::map<std::uint64_t, std::uint64_t>{{10, 10}}));
    EXPECT_EQ(ids.size(), 10u);
    ids.insert(12); // already present
    EXPECT_EQ(ids.size(), 10u);
    ids.insert(20); // extends the range that ends just before it
    EXPECT_EQ(ids.runs(), (std::map<std::uint64_t, std::uint64_t>{{10, 11}}));
}

} // namespace
