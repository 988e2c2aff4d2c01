/*
 * Checks how a view's rows are cut into batches: the estimated weight of a row, the batch size,
 * count and queue depth that follow from the memory given, and how many small batches are read
 * together. Scripted columns supply row counts, types and size estimates, so the figures can be
 * worked out by hand. The last test checks that a prefetcher reports the planned number of batches
 * without requesting data from its column.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bifrost/async_prefetcher.hpp"
#include "bifrost/batch_plan.hpp"
#include "prefetch_support.hpp"

namespace bifrost_test {
namespace {

struct column_figures {
    std::int64_t rows;
    std::uint8_t compression;
    nd::dtype dtype;
    // Estimated bytes of the whole column, not of one row; the planner divides it by the row
    // count.
    std::int64_t estimated;
};

// Columns are named c0, c1 and so on by position, so the names within a view differ.
std::shared_ptr<listed_view> view_of(const std::vector<column_figures>& figures)
{
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto& f = figures[i];
        columns.push_back(
            std::make_shared<scripted_column>("c" + std::to_string(i), f.rows, f.dtype, f.compression, f.estimated));
    }
    return std::make_shared<listed_view>(std::move(columns));
}

// A row starts at 1 byte, and each column adds its estimate, times a factor for its compression,
// divided by its rows. PNG has a factor of 20: 1000 * 20 / 10 + 1 = 2001. For lz4 the dtype
// matters too, with 5 for numbers and 7 for objects. The starting byte keeps the weight above
// zero, so later divisions by it are defined.
TEST(batch_plan, row_estimate_weighs_each_compression_by_its_expansion)
{
    struct row_case {
        const char* label;
        std::vector<column_figures> columns;
        std::uint64_t row_bytes;
    };
    const std::vector<row_case> cases = {
        {"no columns", {}, 1},
        {"uncompressed", {{10, 0, nd::dtype::int64, 1000}}, 101},
        {"png", {{10, 1, nd::dtype::uint8, 1000}}, 2001},
        {"apng is not expanded", {{10, 2, nd::dtype::uint8, 1000}}, 101},
        {"jpg", {{10, 3, nd::dtype::uint8, 1000}}, 2001},
        {"lz4 of numbers", {{10, 10, nd::dtype::int64, 1000}}, 501},
        {"lz4 of JSON values", {{10, 10, nd::dtype::object, 1000}}, 701},
        {"zlib or zstd", {{10, 18, nd::dtype::uint8, 1000}}, 10001},
        {"columns add up", {{10, 1, nd::dtype::uint8, 1000}, {10, 18, nd::dtype::uint8, 10}}, 2101},
        // Half a byte per row is dropped after each column, not summed first.
        {"truncated per column", {{10, 0, nd::dtype::uint8, 5}, {10, 0, nd::dtype::uint8, 5}}, 1},
        {"an empty column divides by one", {{0, 0, nd::dtype::int64, 40}}, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(bifrost::estimated_row_bytes(*view_of(c.columns)), c.row_bytes);
    }
}

// A fifth of the memory is the budget. An automatic batch takes half of it, and the queue depth is
// the number of whole batches that fit in it, held between 1 and 40. With 9000 bytes the budget is
// 1800, so a given size of 50 rows of 9 bytes gives 1800 / 450 = 4. Sizes are held between 1 and
// the row count, except that a given size beyond the rows with drop_last leaves no batch at all.
TEST(batch_plan, cuts_rows_into_batches_that_fit_the_budget)
{
    struct plan_case {
        const char* label;
        std::vector<column_figures> columns;
        std::uint64_t memory;
        bool drop_last;
        std::int64_t batch_size;
        // Tells a size the caller chose from an automatic one: a size of 0 means one row per batch
        // when given, and a computed size when not.
        bool given;
        // In the order batch size, batch count, end of the rows used, queue depth. With drop_last
        // the end shrinks to whole batches: 3 batches of 300 end at row 900, not 1000.
        bifrost::batch_plan expected;
    };
    // One int64 column of 1000 rows weighs 9 bytes a row.
    const std::vector<column_figures> ints = {{1000, 0, nd::dtype::int64, 8000}};
    const std::vector<plan_case> cases = {
        // Budget 1800: automatic batches of 1800 / 18 rows, two in flight.
        {"automatic size", ints, 9000, false, 0, false, {100, 10, 1000, 2}},
        {"automatic size beyond the rows", ints, 5'000'000'000, false, 0, false, {1000, 1, 1000, 40}},
        {"no memory still reads a row at a time", ints, 0, false, 0, false, {1, 1000, 1000, 1}},
        {"given size with a short last batch", ints, 5'000'000'000, false, 300, true, {300, 4, 1000, 40}},
        {"given size dropping the short batch", ints, 5'000'000'000, true, 300, true, {300, 3, 900, 40}},
        {"given size dividing the rows", ints, 5'000'000'000, true, 250, true, {250, 4, 1000, 40}},
        {"given size beyond the rows", ints, 5'000'000'000, false, 2000, true, {1000, 1, 1000, 40}},
        {"given size beyond the rows, dropped", ints, 5'000'000'000, true, 2000, true, {0, 0, 0, 0}},
        {"given size of 0 rows reads one row at a time", ints, 9000, false, 0, true, {1, 1000, 1000, 40}},
        {"negative given size reads one row at a time", ints, 9000, true, -5, true, {1, 1000, 1000, 40}},
        {"depth from the budget", ints, 9000, false, 50, true, {50, 20, 1000, 4}},
        {"depth at least one", ints, 900, false, 500, true, {500, 2, 1000, 1}},
        {"the shortest column counts",
         {{1000, 0, nd::dtype::int64, 8000}, {700, 0, nd::dtype::int64, 5600}},
         5'000'000'000,
         false,
         100,
         true,
         {100, 7, 700, 40}},
        {"no rows", {{0, 0, nd::dtype::int64, 0}}, 9000, false, 10, true, {0, 0, 0, 0}},
        {"no columns", {}, 9000, false, 10, true, {0, 0, 0, 0}},
        // PNG rows of 2001 bytes: a budget of 2000000 holds 499 rows per batch.
        {"images", {{100, 1, nd::dtype::uint8, 10000}}, 10'000'000, false, 0, false, {100, 1, 100, 9}},
        {"images, more rows", {{5000, 1, nd::dtype::uint8, 500000}}, 10'000'000, false, 0, false, {499, 11, 5000, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The view is a temporary that lives until this statement ends, so the plan is copied out
        // before the columns go away.
        const auto plan = bifrost::plan_batches(*view_of(c.columns), c.drop_last, c.batch_size, c.given, c.memory);
        EXPECT_EQ(plan.batch_size, c.expected.batch_size);
        EXPECT_EQ(plan.batch_count, c.expected.batch_count);
        EXPECT_EQ(plan.rows_end, c.expected.rows_end);
        EXPECT_EQ(plan.queue_depth, c.expected.queue_depth);
    }
}

// The byte added to the row estimate elsewhere plays no part here: 8192 rows of 8 bytes are
// exactly 64 KiB, and eight such batches fill the 512 KiB. A text column alone counts as one byte
// a row, so 524288 / 100000 gives 5.
TEST(batch_plan, small_batches_of_fixed_width_rows_are_read_several_at_a_time)
{
    struct together_case {
        const char* label;
        std::vector<nd::dtype> dtypes;
        std::int64_t batch_size;
        std::int64_t batches_per_read;
    };
    // 512 KiB over (row bytes * batch size), 1 to 8; texts weigh nothing
    // (they are views of their datafile's texts), a row at least a byte, and
    // a column of values of no fixed width reads each batch alone.
    const std::vector<together_case> cases = {
        {"small batches, at most eight", {nd::dtype::int64}, 7, 8},
        {"eight fit exactly", {nd::dtype::float64}, 8192, 8},
        {"four fit", {nd::dtype::float64}, 16384, 4},
        {"the widths add up", {nd::dtype::float64, nd::dtype::float32, nd::dtype::float32}, 16384, 2},
        {"one fits", {nd::dtype::int64}, 65536, 1},
        {"a batch beyond the bytes", {nd::dtype::int64}, 100000, 1},
        {"texts alone", {nd::dtype::str}, 100000, 5},
        {"texts beside numbers", {nd::dtype::str, nd::dtype::int32}, 32768, 4},
        {"values of no fixed width", {nd::dtype::int64, nd::dtype::object}, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::shared_ptr<heimdall::column_view>> columns;
        for (std::size_t i = 0; i < c.dtypes.size(); ++i) {
            // With 200000 rows, even the largest batch size in the table, 100000, is not cut down
            // to the row count, which would change the number that fits.
            columns.push_back(std::make_shared<scripted_column>("c" + std::to_string(i), 200000, c.dtypes[i]));
        }
        const auto plan =
            bifrost::plan_batches(listed_view(std::move(columns)), false, c.batch_size, true, 5'000'000'000);
        EXPECT_EQ(plan.batches_per_read, c.batches_per_read);
    }
}

TEST(batch_plan, prefetcher_size_is_the_batch_count_and_reads_nothing)
{
    const auto column = std::make_shared<scripted_column>("n", 1000);
    const auto view = std::make_shared<listed_view>(std::vector<std::shared_ptr<heimdall::column_view>>{column});
    struct size_case {
        bool drop_last;
        std::int64_t batch_size;
        std::int64_t batches;
    };
    // For 1000 rows, a size of 300 gives 4 batches, or 3 when the short one is dropped; 1001 with
    // dropping leaves none.
    for (const auto& c : std::vector<size_case>{{false, 300, 4}, {true, 300, 3}, {false, 1000, 1}, {true, 1001, 0}}) {
        SCOPED_TRACE(c.batch_size);
        bifrost::async_prefetcher prefetcher(view, c.drop_last, c.batch_size, true, {}, false, nullptr);
        EXPECT_EQ(prefetcher.size(), c.batches);
    }
    // Checked after the loop because the four prefetchers share this column: a request made by any
    // of them would show here.
    EXPECT_TRUE(column->requests().empty());
}

} // namespace
} // namespace bifrost_test
