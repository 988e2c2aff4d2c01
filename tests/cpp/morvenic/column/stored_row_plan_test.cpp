// The stretches a table of stored rows is planned from: for every position
// of the container, the datafile and row that hold it, whatever order the
// runs name their blocks in, with rows deleted between them and runs of one
// block out of offset order. The expectation is found row by row from the
// runs and files each case lists, by a plain scan of the files.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/column/stored_row_table.hpp"
#include "morvenic/container/row_id_index.hpp"

namespace {

struct run_spec {
    std::uint32_t segment;
    std::map<std::uint32_t, std::uint32_t> intervals;
};

// `files` datafiles of `rows` rows each for a block, named "<block>/<k>".
std::vector<morvenic_core::datafile> files_of(std::uint32_t block, int files, std::int64_t rows)
{
    std::vector<morvenic_core::datafile> out;
    for (int k = 0; k < files; ++k) {
        auto data = std::make_shared<morvenic_core::datafile::data>();
        data->path = std::to_string(block) + "/" + std::to_string(k);
        data->bytes = 100;
        data->size = rows;
        out.emplace_back(std::move(data));
    }
    return out;
}

// (position, file path, row in the file) of every position.
using placed_row = std::tuple<std::uint64_t, std::string, std::uint64_t>;

std::vector<placed_row> expected_rows(const std::vector<run_spec>& runs,
                                      const std::map<std::uint32_t, std::vector<morvenic_core::datafile>>& blocks)
{
    std::vector<placed_row> out;
    std::uint64_t position = 0;
    for (const auto& run : runs) {
        for (const auto& [start, length] : run.intervals) {
            for (std::uint64_t offset = start; offset < std::uint64_t{start} + length; ++offset, ++position) {
                std::uint64_t first = 0;
                for (const auto& file : blocks.at(run.segment)) {
                    const auto rows = static_cast<std::uint64_t>(file.row_count());
                    if (offset < first + rows) {
                        out.emplace_back(position, file->path, offset - first);
                        break;
                    }
                    first += rows;
                }
            }
        }
    }
    return out;
}

std::vector<placed_row> planned_rows(const morvenic::impl::stored_row_table_plan& plan)
{
    std::vector<placed_row> out;
    for (const auto& stretch : plan.stretches) {
        for (std::uint64_t k = 0; k < stretch.count; ++k) {
            out.emplace_back(stretch.first + k, plan.files.at(stretch.file)->path, stretch.row + k);
        }
    }
    return out;
}

TEST(stored_row_plan, every_position_lies_in_the_datafile_and_row_a_scan_of_its_block_finds)
{
    struct case_type {
        const char* name;
        std::map<std::uint32_t, int> files; // block -> datafiles of 10 rows
        std::vector<run_spec> runs;
    };
    const std::vector<case_type> cases = {
        {"one block of many datafiles", {{5, 12}}, {{5, {{0, 120}}}}},
        {"blocks named out of their order", {{9, 3}, {2, 3}, {4, 3}}, {{9, {{0, 30}}}, {2, {{0, 30}}}, {4, {{0, 30}}}}},
        {"a block skipped over", {{9, 3}, {2, 3}, {4, 3}}, {{2, {{0, 30}}}, {9, {{0, 30}}}, {4, {{0, 30}}}}},
        {"runs of two blocks taking turns, cut inside datafiles",
         {{7, 4}, {3, 4}},
         {{7, {{0, 15}}}, {3, {{0, 10}}}, {7, {{15, 25}}}, {3, {{10, 30}}}}},
        {"deleted rows inside and across datafiles", {{6, 10}}, {{6, {{0, 5}, {7, 8}, {31, 2}, {75, 25}}}}},
        {"a run of a block behind the one before it", {{8, 6}}, {{8, {{30, 30}}}, {8, {{0, 30}}}}},
        {"a run starting past the first datafiles", {{1, 8}, {2, 2}}, {{2, {{0, 20}}}, {1, {{55, 25}}}}},
        {"rows past the stored ones are left out", {{4, 2}}, {{4, {{0, 35}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morvenic::impl::column_datafiles datafiles;
        std::map<std::uint32_t, std::vector<morvenic_core::datafile>> blocks;
        for (const auto& [block, count] : c.files) {
            blocks[block] = files_of(block, count, 10);
            morvenic::impl::register_datafiles(datafiles, block, 0, blocks[block]);
        }
        morvenic::impl::row_id_index ids;
        for (const auto& run : c.runs) {
            std::uint32_t count = 0;
            for (const auto& [start, length] : run.intervals) {
                count += length;
            }
            ids.add_run(run.segment, run.intervals, count);
        }
        morvenic::impl::stored_row_table_plan plan;
        morvenic::impl::plan_stored_rows(ids, datafiles, 0, nullptr, plan);
        EXPECT_TRUE(plan.covered);
        auto want = expected_rows(c.runs, blocks);
        EXPECT_EQ(planned_rows(plan), want);
        EXPECT_EQ(plan.rows, ids.size());
    }
}

} // namespace
