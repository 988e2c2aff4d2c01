/*
 * Tests single rows and row ranges over an in-memory dataset. A range pairs a dataset with an
 * index mapping and gives out rows that carry the dataset and their row number; cells are then
 * read or written through that dataset. The tests cover the order of the rows, writes made through
 * a row's dataset, and rows that outlive the caller's own pointer.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/exceptions.hpp"
#include "heimdall/row.hpp"
#include "memory_dataset.hpp"

namespace {

using heimdall_test::int_column;
using heimdall_test::int_value;
using heimdall_test::memory_dataset;
using mapping = icm::index_mapping_t<long>;

// Six rows whose cells tell which row they came from: id is the row number plus 10, score is its
// square. Column 0 is id, column 1 is score.
std::shared_ptr<memory_dataset> small_dataset()
{
    return std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall_test::memory_column>>{
        int_column("id", {10, 11, 12, 13, 14, 15}), int_column("score", {0, 1, 4, 9, 16, 25})});
}

TEST(row_range, yields_rows_in_selection_order)
{
    struct case_type {
        mapping rows;
        std::vector<std::int64_t> indices;
    };
    // The slice's end is exclusive, so 1 to 6 by 2 stops at 5. A list keeps its order and its
    // repeats, and a default mapping selects no rows.
    const std::vector<case_type> cases = {
        {mapping::slice(1, 6, 2), {1, 3, 5}},
        {mapping::list({4, 0, 2, 0}), {4, 0, 2, 0}},
        {mapping::single_index(3), {3}},
        {mapping::trivial(6), {0, 1, 2, 3, 4, 5}},
        {mapping{}, {}},
    };
    const auto dataset = small_dataset();
    for (const auto& c : cases) {
        const heimdall::row_range_view view_range(dataset, c.rows);
        const heimdall::row_range range(dataset, c.rows);
        // Must hold before the lookups by position below, which run up to the expected count.
        ASSERT_EQ(view_range.size(), c.indices.size());

        std::vector<std::int64_t> from_view;
        for (const heimdall::row_view row : view_range) {
            EXPECT_EQ(row.view().get(), dataset.get());
            from_view.push_back(row.index());
        }
        std::vector<std::int64_t> from_dataset;
        for (const heimdall::row row : range) {
            EXPECT_EQ(row.dataset().get(), dataset.get());
            from_dataset.push_back(row.index());
        }
        EXPECT_EQ(from_view, c.indices);
        EXPECT_EQ(from_dataset, c.indices);
        // The operator takes a position in the selection, not a row number: in the slice case
        // position 1 is row 3.
        for (std::size_t i = 0; i < c.indices.size(); ++i) {
            EXPECT_EQ(view_range[i].index(), c.indices[i]);
            EXPECT_EQ(range[i].index(), c.indices[i]);
        }
    }
}

TEST(row, reads_and_writes_its_cells_through_the_dataset)
{
    const auto dataset = small_dataset();
    // Covers rows 2, 3 and 4, so the scores 4, 9 and 16 become 104, 109 and 116 while the others
    // keep their values.
    const heimdall::row_range range(dataset, mapping::slice(2, 5, 1));
    for (const heimdall::row row : range) {
        const auto score = row.dataset()->get_column_view(1);
        const std::int64_t before = int_value(score->request_sample(row.index(), {}));
        // Getting the result waits for the write and would throw here if it had failed.
        row.dataset()->update_row(row.index(), "score", nd::array(before + 100)).get();
    }
    const auto score = dataset->get_column_view(1);
    const std::vector<std::int64_t> expected = {0, 1, 104, 109, 116, 25};
    for (std::int64_t i = 0; i < score->size(); ++i) {
        EXPECT_EQ(int_value(score->request_sample(i, {})), expected[static_cast<std::size_t>(i)]);
    }
    // An update of an unknown column fails its promise, not the call.
    auto failed = dataset->update_row(0, "missing", nd::array(std::int64_t{1}));
    EXPECT_THROW(failed.get(), heimdall::column_does_not_exist);
}

TEST(row, keeps_its_view_alive)
{
    auto dataset = small_dataset();
    const std::weak_ptr<memory_dataset> watch = dataset;
    const heimdall::row_view row(dataset, 5);
    heimdall::row_range_view range(dataset, mapping::list({1}));
    // Drops the test's only owning pointer; from here on just the row and the range keep the
    // dataset alive.
    dataset.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(int_value(row.view()->get_column_view(0)->request_sample(row.index(), {})), 15);
    // Position 0 of the range is row 1, whose id is 11.
    EXPECT_EQ(int_value(range[0].view()->get_column_view(0)->request_sample(range[0].index(), {})), 11);
}

} // namespace
