/*
 * Checks that a filtered column shows the selected source rows, in order and with repeats, and
 * that it reads them from the source economically. The test column logs the requests it serves, so
 * many cases compare both the values and the exact blocks or single rows fetched. Selecting from a
 * filtered column combines the two selections into one over the original source, and selecting
 * from a group column picks whole groups. The source's size at selection time serves as the
 * missing-row marker, so the order of setting the size, selecting and growing matters throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "heimdall_common/deferred_rows.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::hundreds;
using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using heimdall_common_test::served_request;
using mapping = icm::index_mapping_t<long>;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

// Keeps the order and repeats of the rows, which the expected values below rely on.
mapping list(std::initializer_list<long> rows)
{
    return mapping::list(icm::vector<long>(rows));
}

// Reads the column with one range request and turns each null row into an empty optional, so
// missing rows can be written as nullopt in the expected values.
values read_all(heimdall::column_view& column)
{
    return row_values(await(column.request_range(0, column.size(), {}, nullptr)));
}

TEST(filtered_column, filtering_twice_composes_to_one_view_over_the_source)
{
    // outer selects source rows, inner selects positions within outer, and expected holds the
    // values left after both.
    struct case_t {
        const char* name;
        mapping outer;
        mapping inner;
        values expected;
    };
    // Row r of the source holds 100 + r. In the first case positions 2 and 0 of 4, 2, 7 are rows 7
    // and 4, giving 107, 104. The slice from 2 to 8 by 2 is rows 2, 4, 6, so positions 2, 2, 0
    // give 106, 106, 102. A single index of -1 counts from the end of the outer list.
    const std::vector<case_t> cases = {
        {"list of a list", list({4, 2, 7}), list({2, 0}), {107, 104}},
        {"single index of a list", list({4, 2, 7}), mapping::single_index(1), {102}},
        {"negative single index", list({4, 2, 7}), mapping::single_index(-1), {107}},
        {"list of a slice", mapping::slice(2, 8, 2), list({2, 2, 0}), {106, 106, 102}},
        {"slice of a list", list({9, 8, 7, 6}), mapping::slice(1, 3, 1), {108, 107}},
    };
    const auto c = scalar_column("c", hundreds(10));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto first = heimdall_common::make_filtered_column(c, test.outer);
        const auto second = heimdall_common::make_filtered_column(first, test.inner);
        const auto* filtered = dynamic_cast<heimdall_common::impl::filtered_column*>(second.get());
        ASSERT_NE(filtered, nullptr);
        // The second column must point at the original source, not at the first filtered column;
        // otherwise each further selection would add another layer to every read.
        EXPECT_EQ(filtered->source(), c);
        EXPECT_EQ(second->size(), static_cast<std::int64_t>(test.expected.size()));
        EXPECT_EQ(read_all(*second), test.expected);
        for (std::size_t p = 0; p < test.expected.size(); ++p) {
            // Reading one position at a time takes a separate path from the range read and must
            // agree with it.
            EXPECT_EQ(await(second->request_sample(static_cast<std::int64_t>(p), {})).value<std::int64_t>(0),
                      *test.expected[p]);
        }
    }
}

TEST(filtered_column, a_single_index_of_a_filtered_column_stays_a_single_index)
{
    const auto c = scalar_column("c", hundreds(10));
    const auto filtered = heimdall_common::make_filtered_column(
        heimdall_common::make_filtered_column(c, list({4, 2, 7})), mapping::single_index(1));
    const auto& rows = dynamic_cast<heimdall_common::impl::filtered_column&>(*filtered).rows();
    // The kind is checked as well as the row, since a list holding just row 2 would read the same
    // values. Position 1 of 4, 2, 7 is row 2.
    EXPECT_EQ(rows.kind(), mapping::single_index_kind);
    EXPECT_EQ(rows.single_value(), 2);
}

// Every read form reads the missing-row marker (the source's size when the
// selection was made) as a null of the column's dtype, without asking the
// source for it: also once the source has grown a row at the marker.
TEST(filtered_column, missing_rows_read_as_nulls_in_every_read_form)
{
    // Holds 14 rows, of which 10 are shown until it grows.
    const auto c = scalar_column("c", hundreds(14));
    // expected_rows is 0 when the read returns one sample's result directly, and otherwise the
    // number of rows in the result. served lists the requests allowed to reach the source.
    struct case_t {
        const char* name;
        mapping rows;
        std::function<async::promise<nd::array>(heimdall::column_view&)> read;
        std::size_t expected_rows;
        std::vector<served_request> served;
    };
    // The marker is 10 and comes last in each selection. Ends in served are exclusive, so a block
    // from 8 to 10 stops before the marker. Rows 3 and 10 are too far apart for a block, so only
    // row 3 is fetched, alone. Cases that read nothing but the marker expect no request at all.
    const std::vector<case_t> cases = {
        {"sample", list({8, 10}), [](heimdall::column_view& f) { return f.request_sample(1, {}); }, 0, {}},
        {"negative sample", list({8, 10}), [](heimdall::column_view& f) { return f.request_sample(-1, {}); }, 0, {}},
        {"sample with indices",
         list({8, 10}),
         [](heimdall::column_view& f) {
             const std::int64_t index = 0;
             return f.request_sample(1, std::span<const std::int64_t>(&index, 1), {});
         },
         0,
         {}},
        {"shape", list({8, 10}), [](heimdall::column_view& f) { return f.request_sample_shape(1, {}); }, 0, {}},
        {"bytes", list({8, 10}), [](heimdall::column_view& f) { return f.request_bytes(1, {}); }, 0, {}},
        {"dense range",
         list({8, 10}),
         [](heimdall::column_view& f) { return f.request_range(0, 2, {}, nullptr); },
         2,
         {{"range", 8, 10}}},
        {"sparse range",
         list({3, 10}),
         [](heimdall::column_view& f) { return f.request_range(0, 2, {}, nullptr); },
         2,
         {{"sample", 3, 4}}},
        {"dense shapes",
         list({8, 10}),
         [](heimdall::column_view& f) { return f.request_range_shape(0, 2, {}); },
         2,
         {{"shapes", 8, 10}}},
        {"sparse shapes",
         list({3, 10}),
         [](heimdall::column_view& f) { return f.request_range_shape(0, 2, {}); },
         2,
         {{"shape", 3, 4}}},
        {"byte range",
         list({8, 10}),
         [](heimdall::column_view& f) { return f.request_range_bytes(0, 2, {}); },
         2,
         {{"bytes", 8, 9}}},
        {"only markers",
         list({10, 10}),
         [](heimdall::column_view& f) { return f.request_range(0, 2, {}, nullptr); },
         2,
         {}},
        {"all shapes", list({10}), [](heimdall::column_view& f) { return f.request_shapes({}); }, 1, {}},
        {"all bytes", list({10}), [](heimdall::column_view& f) { return f.request_all_bytes({}); }, 1, {}},
    };
    for (const bool grown : {false, true}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (grown ? ", source grown" : ""));
            // The size must be back at 10 before the selection is made, because that is the moment
            // the marker is fixed; the previous pass may have left it at 14.
            c->set_rows(10);
            // Clears the log so that it holds this case's requests alone.
            c->forget_served();
            const auto filtered = heimdall_common::make_filtered_column(c, test.rows);
            if (grown) {
                c->set_rows(14);
            }
            const nd::array result = await(test.read(*filtered));
            EXPECT_EQ(c->served(), test.served);
            // The marker is the last row of a range result, or the whole result for a single read.
            const nd::array marker = test.expected_rows == 0 ? result : result[test.expected_rows - 1];
            EXPECT_TRUE(marker.is_null_value());
            EXPECT_EQ(marker.dtype(), nd::dtype::int64);
            EXPECT_EQ(marker.ndim(), 0);
            // Makes sure the null does not spread to the real row beside it. The case holding only
            // markers has no such row.
            if (test.expected_rows == 2 && test.rows[0] != 10) {
                EXPECT_FALSE(result[0].is_null_value());
            }
        }
    }
}

// A selection made over 10 rows keeps showing what it showed when its source
// grows to 14: the marker stays a missing row through every way of making
// the column (filtering it again included), and no position reaches a row
// the source gained.
TEST(filtered_column, a_selection_keeps_its_rows_when_the_source_grows)
{
    using column_ptr = std::shared_ptr<heimdall::column_view>;
    // Builds a maker that keeps its own copy of the selection, so that the column can be created
    // later, while the source shows 10 rows.
    const auto over = [](mapping rows) {
        return [rows](const column_ptr& c) { return heimdall_common::make_filtered_column(c, rows); };
    };
    struct case_t {
        const char* name;
        // Made while the source shows 10 rows.
        std::function<column_ptr(const column_ptr&)> make;
        // A selection of that column made once the source shows 14.
        std::optional<mapping> again;
        values expected;
    };
    // For the column filtered again, positions 1, 0, 2, 1 of 8, 10, 3 are the marker, 8, 3 and the
    // marker. The second selection is made when the source already shows 14 rows, so the marker
    // has to be carried over from the first one rather than worked out from the new size. A
    // whole-column selection stays at 10 rows.
    const std::vector<case_t> cases = {
        {"dense with the marker", over(list({8, 10, 9})), std::nullopt, {108, std::nullopt, 109}},
        {"sparse with the marker", over(list({10, 0})), std::nullopt, {std::nullopt, 100}},
        {"only the marker", over(list({10, 10})), std::nullopt, {std::nullopt, std::nullopt}},
        {"every row and the marker",
         over(list({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})),
         std::nullopt,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, std::nullopt}},
        {"whole column", over(mapping::trivial(10)), std::nullopt, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"filtered again", over(list({8, 10, 3})), list({1, 0, 2, 1}), {std::nullopt, 108, 103, std::nullopt}},
        {"single index again", over(list({8, 10})), mapping::single_index(1), {std::nullopt}},
        {"whole column listed again", over(mapping::trivial(10)), list({9, 0}), {109, 100}},
        {"deferred rows",
         [](const column_ptr& c) {
             // The row count is given up front and has to match the number of rows the callback
             // returns, here two.
             return heimdall_common::make_filtered_column(c,
                                                          std::make_shared<const heimdall_common::deferred_rows>(2, [] {
                                                              return list({10, 9});
                                                          }));
         },
         std::nullopt,
         {std::nullopt, 109}},
    };
    const auto c = scalar_column("c", hundreds(14));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->set_rows(10);
        auto column = test.make(c);
        // Growth comes after the first selection and before both the second selection and the
        // reads, so each of them could mistake row 10 for real data.
        c->set_rows(14);
        if (test.again) {
            column = heimdall_common::make_filtered_column(column, *test.again);
        }
        ASSERT_EQ(column->size(), static_cast<std::int64_t>(test.expected.size()));
        EXPECT_EQ(read_all(*column), test.expected);
        values one_by_one;
        for (std::int64_t p = 0; p < column->size(); ++p) {
            const nd::array row = await(column->request_sample(p, {}));
            // A null row has no element to read, so it is tested before value is called.
            one_by_one.push_back(row.is_null_value() ? std::nullopt : std::optional(row.value<std::int64_t>(0)));
        }
        EXPECT_EQ(one_by_one, test.expected);
    }
}

TEST(filtered_column, a_range_with_the_marker_reads_the_rows_before_it)
{
    const auto c = scalar_column("c", hundreds(10));
    const auto filtered = heimdall_common::make_filtered_column(c, list({8, 10, 9}));
    // The null in the middle must not shift its neighbours: row 9 still shows at position 2.
    EXPECT_EQ(read_all(*filtered), (values{108, std::nullopt, 109}));
    // Here the marker comes first and the rows are far apart, so the single-row path has to keep
    // position 0 for the null.
    const auto sparse = heimdall_common::make_filtered_column(c, list({10, 0}));
    EXPECT_EQ(read_all(*sparse), (values{std::nullopt, 100}));
}

TEST(filtered_column, dense_selections_are_one_block_and_scattered_ones_row_by_row)
{
    struct case_t {
        const char* name;
        mapping rows;
        std::vector<served_request> served;
        values expected;
    };
    // Requests are start and exclusive end. Rows 9, 5, 5 are fetched as one block from 5 to 10,
    // although rows 6 to 8 are not shown, and then picked in the selected order. Three copies of
    // row 5 need a block of one row. Rows 0 and 100 would need a block of 101 rows to show two, so
    // they are fetched singly.
    const std::vector<case_t> cases = {
        {"ascending window", list({0, 1, 2, 3}), {{"range", 0, 4}}, {100, 101, 102, 103}},
        {"repeated row", list({5, 5, 5}), {{"range", 5, 6}}, {105, 105, 105}},
        {"reordered", list({9, 5, 5}), {{"range", 5, 10}}, {109, 105, 105}},
        {"far apart", list({0, 100}), {{"sample", 0, 1}, {"sample", 100, 101}}, {100, 200}},
        {"unit-step slice", mapping::slice(40, 44, 1), {{"range", 40, 44}}, {140, 141, 142, 143}},
        {"whole column", mapping::trivial(3), {{"range", 0, 3}}, {100, 101, 102}},
    };
    const auto c = scalar_column("c", hundreds(101));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->forget_served();
        const auto filtered = heimdall_common::make_filtered_column(c, test.rows);
        const nd::array result = await(filtered->request_range(0, filtered->size(), {}, nullptr));
        EXPECT_EQ(c->served(), test.served);
        EXPECT_EQ(row_values(result), test.expected);
        // Raw element reads see the same rows as the sub-arrays.
        for (std::size_t i = 0; i < test.expected.size(); ++i) {
            // Element i of the flat result has to be the row at position i, not the i-th row of
            // the fetched block. For 9, 5, 5, element 0 is 109, while the block begins with 105.
            EXPECT_EQ(result.value<std::int64_t>(i), *test.expected[i]);
        }
    }
}

TEST(filtered_column, a_part_of_a_list_reads_only_its_positions)
{
    const auto c = scalar_column("c", hundreds(10));
    const auto filtered = heimdall_common::make_filtered_column(c, list({9, 3, 7, 5, 4, 10}));
    // Positions 1 to 3 of the list are rows 3, 7, 5. The next range ends on the marker, which
    // reads as a null.
    EXPECT_EQ(row_values(await(filtered->request_range(1, 4, {}, nullptr))), (values{103, 107, 105}));
    EXPECT_EQ(row_values(await(filtered->request_range(3, 6, {}, nullptr))), (values{105, 104, std::nullopt}));
    EXPECT_EQ(read_all(*filtered), (values{109, 103, 107, 105, 104, std::nullopt}));
}

// Many scattered rows are read one block per run of close rows (the test
// column estimates 8 bytes a row, so rows up to 8192 apart share a run); few
// rows, or a selection with the marker, still go row by row.
TEST(filtered_column, many_scattered_rows_are_read_in_runs_of_close_rows)
{
    // Returns count rows spaced step apart; the last one is first + (count - 1) * step.
    const auto every = [](long first, long step, long count) {
        icm::vector<long> rows;
        for (long i = 0; i < count; ++i) {
            rows.push_back(first + i * step);
        }
        return rows;
    };
    const auto joined = [](std::initializer_list<icm::vector<long>> parts) {
        icm::vector<long> rows;
        for (const auto& part : parts) {
            rows.insert(rows.end(), part.begin(), part.end());
        }
        return rows;
    };
    struct case_t {
        const char* name;
        icm::vector<long> rows;
        std::vector<served_request> served;
    };
    // The rows run from 3 to 3 + 99 * 11 = 1092, so one block has to end at 1093 whatever order
    // they are listed in.
    icm::vector<long> reversed = every(3, 11, 100);
    std::reverse(reversed.begin(), reversed.end());
    icm::vector<long> with_marker = every(0, 10, 70);
    // The source has 20000 rows, so this entry is the marker. With it the selection has 71 rows,
    // enough for runs, yet it must still go row by row.
    with_marker.push_back(20000);
    std::vector<served_request> marker_reads;
    // One request is expected for each real row and none for the marker.
    for (const long r : every(0, 10, 70)) {
        marker_reads.push_back({"sample", r, r + 1});
    }
    std::vector<served_request> few_reads;
    // These 63 rows are 300 apart, close enough to share a run, so their number alone keeps them
    // on the row-by-row path.
    for (const long r : every(0, 300, 63)) {
        few_reads.push_back({"sample", r, r + 1});
    }
    // Rows 5 to 995 make one block ending at 996. The repeated rows 3 to 47 lie inside the
    // reversed block and add no request. For two runs, 40 rows end at 195 and the next 40 start at
    // 19000, a gap above 8192, so two blocks are expected.
    const std::vector<case_t> cases = {
        {"one run", every(5, 10, 100), {{"range", 5, 996}}},
        {"reversed with repeats", joined({reversed, every(3, 11, 5)}), {{"range", 3, 1093}}},
        {"two runs far apart",
         joined({every(0, 5, 40), every(19000, 3, 40)}),
         {{"range", 0, 196}, {"range", 19000, 19118}}},
        {"fewer than 64 rows", every(0, 300, 63), few_reads},
        {"the marker selected", with_marker, marker_reads},
    };
    const auto c = scalar_column("c", hundreds(20000));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->forget_served();
        const auto filtered = heimdall_common::make_filtered_column(c, mapping::list(icm::vector<long>(test.rows)));
        const nd::array result = await(filtered->request_range(0, filtered->size(), {}, nullptr));
        auto served = c->served();
        // Blocks and rows may be requested in any order, so the log is sorted by start before the
        // comparison.
        std::sort(served.begin(), served.end(),
                  [](const served_request& a, const served_request& b) { return a.start < b.start; });
        EXPECT_EQ(served, test.served);
        values expected;
        for (const long r : test.rows) {
            expected.emplace_back(r == 20000 ? std::nullopt : std::optional<std::int64_t>(100 + r));
        }
        EXPECT_EQ(row_values(result), expected);
        for (std::size_t i = 0; i < test.rows.size(); ++i) {
            // The marker has no element to compare; its null was already checked above.
            if (test.rows[i] != 20000) {
                EXPECT_EQ(result.value<std::int64_t>(i), 100 + test.rows[i]);
            }
        }
    }
}

// Row r holds 10r, 10r + 1 and 10r + 2, so an element's value tells both its row and its place in
// that row.
TEST(filtered_column, a_dense_read_is_a_view_over_the_fetched_block)
{
    const auto c = heimdall_common_test::wide_column("c", 10, 3);
    const auto filtered = heimdall_common::make_filtered_column(c, list({9, 5, 5}));
    const nd::array result = await(filtered->request_range(0, 3, {}, nullptr));
    EXPECT_EQ(result.shape(), (icm::shape{3}));
    EXPECT_EQ(result.dtype(), nd::dtype::int64);
    // The two dimensions are the rows and the three elements within each row.
    EXPECT_EQ(result.ndim(), 2);
    EXPECT_EQ(heimdall_common_test::row_elements(result),
              (std::vector<std::vector<std::int64_t>>{{90, 91, 92}, {50, 51, 52}, {50, 51, 52}}));
    // Raw element k is element 0 of the row shown at position k.
    EXPECT_EQ(result.raw_u64(0), 90u);
    EXPECT_EQ(result.raw_u64(1), 50u);
    EXPECT_EQ(result.raw_u64(2), 50u);
    // Flat values walk the rows.
    EXPECT_EQ(result.value<std::int64_t>(4), 51);
}

TEST(filtered_column, empty_ranges_and_selections_read_nothing)
{
    const auto c = scalar_column("c", hundreds(10));
    const auto filtered = heimdall_common::make_filtered_column(c, list({1, 2, 3, 4}));
    // An empty range gives a null array, not an array of zero rows, and the log checked below
    // shows that the source was not asked.
    EXPECT_TRUE(await(filtered->request_range(3, 3, {}, nullptr)).is_null());
    EXPECT_TRUE(await(filtered->request_range_shape(2, 2, {})).is_null());
    EXPECT_TRUE(c->served().empty());
    // A default mapping selects no rows, so it must not be taken for the whole column.
    EXPECT_EQ(heimdall_common::make_filtered_column(c, mapping())->size(), 0);
}

TEST(filtered_column, rows_outside_the_selection_are_refused_at_the_call)
{
    const auto c = scalar_column("c", hundreds(10));
    const auto filtered = heimdall_common::make_filtered_column(c, list({1, 2}));
    // The promise is discarded, so the error has to be thrown by the call. The limits in the
    // message come from the two selected positions, not from the source's ten rows.
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)filtered->request_sample(2, {}); }),
              "Index 2 is out of range. Allowed range is from -2 to 1.");
    EXPECT_THROW((void)filtered->request_range(0, 3, {}, nullptr), std::out_of_range);
    // Bounds given backwards are accepted, and 2 to 0 covers both rows.
    EXPECT_EQ(await(filtered->request_range(2, 0, {}, nullptr)).size(), 2u);
}

TEST(filtered_column, descriptions_come_from_the_source)
{
    const auto c = heimdall_common_test::wide_column("c", 4, 3);
    const auto filtered = heimdall_common::make_filtered_column(c, list({3, 1}));
    EXPECT_EQ(filtered->name(), "c");
    EXPECT_EQ(filtered->max_shape(), (icm::shape{3}));
    EXPECT_EQ(filtered->type(), c->type());
    EXPECT_EQ(filtered->htype(), c->htype());
    // Position 0 shows source row 3, which holds three elements.
    EXPECT_EQ(filtered->sequence_length(0), 3);
    EXPECT_FALSE(filtered->has_chunk_sizes());
    EXPECT_EQ(test_support::thrown_text<heimdall_common::invalid_operation>([&] { (void)filtered->max_chunk_size(); }),
              "Invalid operation - The column is not chunked.");
}

// Lengths 2, 3 and 4 split the source into groups starting at rows 0, 2 and 5. Picking groups 2
// and 0 must give rows 5 to 8 and then rows 0 and 1. Both kinds of group column have to behave
// alike.
TEST(filtered_column, filtering_a_group_column_selects_whole_groups)
{
    const auto c = scalar_column("c", hundreds(10));
    for (const bool sequence : {false, true}) {
        SCOPED_TRACE(sequence ? "sequence" : "spatial");
        const std::vector<std::int64_t> lengths = {2, 3, 4};
        const auto groups = sequence ? heimdall_common::make_sequence_column(c, lengths)
                                     : heimdall_common::make_spatial_column(c, lengths);
        const auto picked = heimdall_common::make_filtered_column(groups, list({2, 0}));
        // The result has to be a group column again, with its lengths in the picked order, rather
        // than a filtered column laid over the groups.
        const auto* group = dynamic_cast<heimdall_common::impl::group_column*>(picked.get());
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(picked->is_sequence(), sequence);
        EXPECT_EQ(group->lengths(), (std::vector<std::int64_t>{4, 2}));
        EXPECT_EQ(row_values(await(picked->request_sample(0, {}))), (values{105, 106, 107, 108}));
        EXPECT_EQ(row_values(await(picked->request_sample(1, {}))), (values{100, 101}));
        // The row selection sits beneath the groups: the new group column reads from a filtered
        // column placed directly over the original source.
        const auto* inner = dynamic_cast<heimdall_common::impl::filtered_column*>(group->source().get());
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->source(), c);
    }
}

} // namespace
