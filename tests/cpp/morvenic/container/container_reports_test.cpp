// Column statistics and the datafiles report of committed containers.
#include <algorithm>

#include "morvenic/container_fixture.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::int_column;
using morvenic_test::ints;

// Builds containers with one column "a" and reads back what they report about its stored
// datafiles: merged statistics, value ranges by row position, and the list of insert and update
// datafiles. The tests start from committed(), so the number and order of the batches fix how many
// datafiles there are and which row positions each covers. Some tests then swap a datafile's
// record for one without statistics, or add deletes, updates or uncommitted rows, and check how
// the report changes.
class container_reports : public morvenic_test::container_test {
protected:
    // One commit per batch: one segment and datafile each.
    std::shared_ptr<morvenic::data_container>
    committed(std::initializer_list<std::initializer_list<std::int64_t>> batches)
    {
        auto c = open();
        c->create_column("a", int_column());
        for (const auto& batch : batches) {
            await(c->append_rows({{"a", ints(batch)}}));
            await(c->create_transaction(std::string("rows")));
        }
        return c;
    }
};

TEST_F(container_reports, statistics_merge_every_datafile_of_the_column)
{
    auto c = committed({{1, 2, 2}, {9, 2}});
    const auto s = c->aggregate_column_statistics("a");
    EXPECT_TRUE(s.has_statistics);
    EXPECT_EQ(s.column_name, "a");
    EXPECT_EQ(s.total_rows, 5u);
    EXPECT_EQ(s.min_value, 1.0);
    EXPECT_EQ(s.max_value, 9.0);
    EXPECT_EQ(s.avg_width, 8);
    ASSERT_FALSE(s.most_common_vals.empty());
    // The value 2 occurs twice in the first datafile and once in the second, so the merged list
    // puts it first with 3 of 5 rows. Neither datafile's own frequency, 2/3 or 1/2, would pass.
    EXPECT_EQ(s.most_common_vals[0], morvenic_core::aggregated_column_statistics::value_type(std::int64_t{2}));
    EXPECT_DOUBLE_EQ(s.most_common_freqs[0], 3.0 / 5.0);
}

TEST_F(container_reports, an_unknown_name_gives_the_default_record)
{
    auto c = committed({{1}});
    // Only the name is filled in and the rest stays default-constructed, so comparing whole
    // records shows that an unknown column neither throws nor sets any other field.
    morvenic_core::aggregated_column_statistics expected;
    expected.column_name = "nope";
    EXPECT_EQ(c->aggregate_column_statistics("nope"), expected);
}

// A datafile without statistics makes the whole column's figures unknown: a
// partial merge would understate them.
TEST_F(container_reports, one_datafile_without_statistics_gives_the_default_record)
{
    auto c = committed({{1, 2}, {3}});
    // The _locked lookups and datafile_index() need the state lock, which with_state holds for the
    // length of the lambda. The aggregate call further down stays outside it.
    c->with_state([&] {
        auto& column = *c->column_by_id_locked(c->column_id_by_name_locked("a"));
        auto& blocks = column.datafile_index().blocks;
        ASSERT_EQ(blocks.size(), 2u);
        // file is a reference into the index, so assigning to it below replaces the entry the
        // container itself reads.
        auto& [offset, file] = *blocks.rbegin()->second.datafiles.begin();
        auto stripped = std::make_shared<morvenic_core::datafile::data>();
        stripped->path = file->path;
        stripped->size = file->size;
        file = morvenic_core::datafile(std::move(stripped));
    });
    const auto s = c->aggregate_column_statistics("a");
    EXPECT_FALSE(s.has_statistics);
    // Zero, not 2: the rows of the datafile that still has its statistics are not counted either.
    EXPECT_EQ(s.total_rows, 0u);
    EXPECT_EQ(s.min_value, std::nullopt);
}

// Each datafile's rows as a run of positions with its record's bounds; a
// datafile without a record gives a run without bounds.
TEST_F(container_reports, value_ranges_place_each_datafile_with_its_bounds)
{
    auto c = committed({{4, -2, 9}, {7}, {-9000000000000000000, 100}});
    c->with_state([&] {
        auto& column = *c->column_by_id_locked(c->column_id_by_name_locked("a"));
        auto& blocks = column.datafile_index().blocks;
        ASSERT_EQ(blocks.size(), 3u);
        // The datafile of the one-row commit.
        auto block = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.second.row_count == 1; });
        ASSERT_NE(block, blocks.end());
        auto& [offset, file] = *block->second.datafiles.begin();
        auto stripped = std::make_shared<morvenic_core::datafile::data>();
        stripped->path = file->path;
        stripped->size = file->size;
        file = morvenic_core::datafile(std::move(stripped));
    });
    const auto ranges = c->column_value_ranges("a");
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->size(), 3u);
    const auto& r = *ranges;
    // Ends are exclusive: commits of 3, 1 and 2 rows give the runs 0 to 3, 3 to 4 and 4 to 6.
    // Bounds are doubles, and -9000000000000000000 converts to one exactly, so plain equality
    // works.
    EXPECT_EQ(std::tuple(r[0].first, r[0].end, r[0].known, r[0].min_value, r[0].max_value),
              std::tuple(0u, 3u, true, -2.0, 9.0));
    // The run without a record still takes up its position, so the next one starts at 4. Its
    // bounds are not compared because known is false.
    EXPECT_EQ(std::tuple(r[1].first, r[1].end, r[1].known), std::tuple(3u, 4u, false));
    EXPECT_EQ(std::tuple(r[2].first, r[2].end, r[2].known, r[2].min_value, r[2].max_value),
              std::tuple(4u, 6u, true, -9e18, 100.0));
    EXPECT_FALSE(c->column_value_ranges("nope"));
    // A deleted row is no position: the later runs move down.
    c->delete_row(1);
    await(c->create_transaction(std::string("delete")));
    const auto after = c->column_value_ranges("a");
    ASSERT_TRUE(after);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    for (const auto& range : *after) {
        places.emplace_back(range.first, range.end);
    }
    // Deleting row 1 splits the first datafile's run in two, for the old rows 0 and 2. The one-row
    // datafile moves from 3 to 2, and the last run from 4..6 to 3..5 with its bounds unchanged.
    EXPECT_EQ(places, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 5}}));
    EXPECT_EQ(std::tuple(after->back().min_value, after->back().max_value), std::tuple(-9e18, 100.0));
    // Uncommitted rows: the records no longer cover what the column returns.
    await(c->append_rows({{"a", ints({1})}}));
    EXPECT_FALSE(c->column_value_ranges("a"));
}

TEST_F(container_reports, datafiles_report_places_each_datafile_at_its_run)
{
    auto c = committed({{1, 2, 3}, {4, 5}});
    // The later row is updated first, so the ascending offsets checked below cannot come from call
    // order alone.
    await(c->update_row(3, "a", nd::array(std::int64_t{40})));
    await(c->update_row(0, "a", nd::array(std::int64_t{10})));
    await(c->create_transaction(std::string("updates")));
    const auto report = c->datafiles_report();
    ASSERT_EQ(report.size(), 1u);
    const auto& info = report.at("a");
    ASSERT_EQ(info.insert_datafiles.size(), 2u);
    EXPECT_EQ(info.insert_datafiles[0].offset_start, 0u);
    EXPECT_EQ(info.insert_datafiles[0].offset_end, 3u);
    EXPECT_EQ(info.insert_datafiles[1].offset_start, 3u);
    EXPECT_EQ(info.insert_datafiles[1].offset_end, 5u);
    // Both updates were committed together and share one update datafile, listed apart from the
    // two insert datafiles.
    ASSERT_EQ(info.update_datafiles.size(), 1u);
    // Row positions, ascending, whatever order the updates came in.
    EXPECT_EQ(
        std::vector<std::uint64_t>(info.update_datafiles[0].offsets.begin(), info.update_datafiles[0].offsets.end()),
        (std::vector<std::uint64_t>{0, 3}));
    EXPECT_NE(info.update_datafiles[0].filename, info.insert_datafiles[0].filename);
}

} // namespace
