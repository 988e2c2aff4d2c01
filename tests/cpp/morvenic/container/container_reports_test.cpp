// Column statistics and the datafiles report of committed containers.
#include "morvenic/container_fixture.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::int_column;
using morvenic_test::ints;

class container_reports : public morvenic_test::container_test {
protected:
    // One commit per batch: one segment and datafile each.
    std::shared_ptr<morvenic::data_container> committed(std::initializer_list<std::initializer_list<std::int64_t>> batches)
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
    EXPECT_EQ(s.most_common_vals[0], morvenic_core::aggregated_column_statistics::value_type(std::int64_t{2}));
    EXPECT_DOUBLE_EQ(s.most_common_freqs[0], 3.0 / 5.0);
}

TEST_F(container_reports, an_unknown_name_gives_the_default_record)
{
    auto c = committed({{1}});
    morvenic_core::aggregated_column_statistics expected;
    expected.column_name = "nope";
    EXPECT_EQ(c->aggregate_column_statistics("nope"), expected);
}

// A datafile without statistics makes the whole column's figures unknown: a
// partial merge would understate them.
TEST_F(container_reports, one_datafile_without_statistics_gives_the_default_record)
{
    auto c = committed({{1, 2}, {3}});
    c->with_state([&] {
        auto& column = *c->column_by_id_locked(c->column_id_by_name_locked("a"));
        auto& blocks = column.datafile_index().blocks;
        ASSERT_EQ(blocks.size(), 2u);
        auto& [offset, file] = *blocks.rbegin()->second.datafiles.begin();
        auto stripped = std::make_shared<morvenic_core::datafile::data>();
        stripped->path = file->path;
        stripped->size = file->size;
        file = morvenic_core::datafile(std::move(stripped));
    });
    const auto s = c->aggregate_column_statistics("a");
    EXPECT_FALSE(s.has_statistics);
    EXPECT_EQ(s.total_rows, 0u);
    EXPECT_EQ(s.min_value, std::nullopt);
}

TEST_F(container_reports, datafiles_report_places_each_datafile_at_its_run)
{
    auto c = committed({{1, 2, 3}, {4, 5}});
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
    ASSERT_EQ(info.update_datafiles.size(), 1u);
    // Row positions, ascending, whatever order the updates came in.
    EXPECT_EQ(std::vector<std::uint64_t>(info.update_datafiles[0].offsets.begin(),
                                         info.update_datafiles[0].offsets.end()),
              (std::vector<std::uint64_t>{0, 3}));
    EXPECT_NE(info.update_datafiles[0].filename, info.insert_datafiles[0].filename);
}

} // namespace
