/*
 * Checks columns that present consecutive runs of a source column's rows as single rows, in a
 * sequence and a spatial kind. A group is built from run lengths; their running sum gives offsets,
 * which turn a run number into a source range, and the answer is cut back into runs. When one
 * value per run is supplied as well, ranged reads can be answered by repeating those values, with
 * no request to the source. The tests tell the two paths apart through the source's log of served
 * requests, so the log has to be cleared wherever an earlier read would blur the next check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/sliced_column.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using heimdall_common_test::served_request;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

// Row i holds 10 * i, so a value read back names the source row it came from: 40 can only be row
// 4.
std::vector<std::int64_t> tens(std::int64_t n)
{
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < n; ++i) {
        v.push_back(10 * i);
    }
    return v;
}

const heimdall_common::impl::group_column& as_group(const std::shared_ptr<heimdall::column_view>& c)
{
    // Casting to a reference throws std::bad_cast when the column is of another class, so a wrong
    // kind fails the test instead of yielding a null pointer. The result borrows from the caller's
    // pointer, which must stay alive while it is used.
    return dynamic_cast<const heimdall_common::impl::group_column&>(*c);
}

TEST(group_column, runs_have_offsets_shapes_and_one_read_per_range)
{
    const auto c = scalar_column("c", tens(5));
    const auto groups = heimdall_common::make_sequence_column(c, {2, 0, 3});
    // Each offset is the sum of the lengths before it: 0, 0 + 2, 2 + 0. The empty run 1 therefore
    // shares offset 2 with run 2, and only the lengths tell them apart.
    EXPECT_EQ(as_group(groups).offsets(), (std::vector<std::int64_t>{0, 2, 2}));
    EXPECT_EQ(groups->size(), 3);
    EXPECT_EQ(groups->max_shape(), (icm::shape{3}));
    EXPECT_EQ(groups->min_shape(), (icm::shape{0}));
    EXPECT_EQ(groups->sequence_length(2), 3);

    const nd::array runs = await(groups->request_range(0, 3, {}, nullptr));
    // Three runs cost one source read, from the first run's offset 0 to the last run's end, 2 + 3
    // = 5.
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 0, 5}}));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(row_values(runs[0]), (values{0, 10}));
    EXPECT_EQ(runs[1].size(), 0u);
    EXPECT_EQ(row_values(runs[2]), (values{20, 30, 40}));
    // Raw element k is element 0 of the first row of run k.
    EXPECT_EQ(runs.raw_u64(2), 20u);

    c->forget_served();
    // Row -1 counts from the end of the runs, not of the source rows: it becomes run 2, which
    // starts at offset 2 and has length 3, so source rows 2 to 5 are read.
    EXPECT_EQ(row_values(await(groups->request_sample(-1, {}))), (values{20, 30, 40}));
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 2, 5}}));
    EXPECT_EQ(await(groups->request_range_shape(1, 3, {})).size(), 2u);
}

TEST(group_column, a_column_without_runs_reads_nothing)
{
    const auto c = scalar_column("c", tens(5));
    const auto groups = heimdall_common::make_spatial_column(c, {});
    EXPECT_EQ(groups->size(), 0);
    EXPECT_EQ(groups->max_shape()[0], 0);
    // With no run to take a minimum over, the smallest length is the largest int64 while the
    // greatest is 0. The minimum thus exceeds the maximum, which callers must expect from a column
    // of size 0.
    EXPECT_EQ(groups->min_shape()[0], std::numeric_limits<std::int64_t>::max());
    // The answer is a null array, not an array of size 0, and the source is not asked at all.
    EXPECT_TRUE(await(groups->request_shapes({})).is_null());
    EXPECT_TRUE(await(groups->request_all_bytes({})).is_null());
    EXPECT_TRUE(c->served().empty());
}

TEST(group_column, kinds_describe_their_runs)
{
    const auto c = heimdall_common_test::wide_column("c", 8, 4);
    const auto spatial = heimdall_common::make_spatial_column(c, {3, 5});
    // The run length becomes a new leading dimension in front of the row's own shape: the longer
    // run has 5 rows of 4 values.
    EXPECT_EQ(spatial->max_shape(), (icm::shape{5, 4}));
    EXPECT_FALSE(spatial->is_sequence());
    EXPECT_EQ(spatial->sequence_length(1), 5);
    EXPECT_EQ(spatial->type().element_type().shape(), (icm::shape{-1, -1}));
    EXPECT_EQ(spatial->type().element_type().dtype(), nd::dtype::int64);

    const auto sequence = heimdall_common::make_sequence_column(c, {3, 5});
    EXPECT_TRUE(sequence->is_sequence());
    EXPECT_TRUE(sequence->type().is_sequence());
    // Grouping a sequence column again succeeds; the refusal comes only when the type of the
    // result is asked for.
    const auto nested = heimdall_common::make_sequence_column(sequence, {2});
    EXPECT_EQ(test_support::thrown_text<morvenic_core::invalid_sequence_of_sequence>([&] { (void)nested->type(); }),
              "A sequence of sequence is not allowed");
    EXPECT_EQ(sequence->name(), "c");
    EXPECT_EQ(sequence->index_holder(), nullptr);
}

TEST(group_column, an_element_of_a_run_is_one_source_row)
{
    // Runs of lengths [2, 3, 2]: run 1 covers source rows 2 to 4.
    const auto c = scalar_column("c", tens(7));
    const auto groups = heimdall_common::make_sequence_column(c, {2, 3, 2});
    auto& group = dynamic_cast<heimdall_common::impl::group_column&>(*groups);
    using spec = nd::slice_spec;
    struct case_t {
        const char* name;
        nd::dimension_selectors subscripts;
        std::optional<values> expected;
    };
    // Run 1 starts at source row 2 and has 3 rows. Index 2 is row 2 + 2 = 4, which holds 40; index
    // -1 becomes 3 - 1 = 2 and so the same row; the slice from 2 to the end also leaves just that
    // row.
    const std::vector<case_t> cases = {
        {"index", {spec::single_index(2)}, values{40}},
        {"negative index", {spec::single_index(-1)}, values{40}},
        {"slice of one element", {spec{2, std::nullopt, 1}}, values{40}},
        {"no subscript", {}, values{20, 30, 40}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const nd::array value = await(group.request_element(1, test.subscripts, {}));
        // A picked element may come back without dimensions, in which case it has no rows to walk
        // and is read as a single value. Both forms are brought to a list so that one comparison
        // serves all cases.
        EXPECT_EQ(value.ndim() == 0 ? values{value.value<std::int64_t>(0)} : row_values(value), *test.expected);
    }
    // Run 2 starts at source row 2 + 3 = 5, so its element 1 is row 6, which holds 60.
    const std::int64_t index = 1;
    EXPECT_EQ(await(groups->request_sample(2, std::span<const std::int64_t>(&index, 1), {})).value<std::int64_t>(0),
              60);
}

TEST(group_column, subscripts_that_leave_a_run_are_refused)
{
    const auto c = scalar_column("c", tens(7));
    const auto groups = heimdall_common::make_sequence_column(c, {2, 3, 2});
    auto& group = dynamic_cast<heimdall_common::impl::group_column&>(*groups);
    using spec = nd::slice_spec;
    // This slice picks two of the run's three rows. A slice that picks exactly one is accepted, as
    // the test above shows, so the refusal depends on how many rows are selected and not on the
    // use of a slice.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] {
                  (void)group.request_element(1, {spec{0, 2, 1}}, {});
              }),
              "Requesting sequence subrange is not supported");
    struct case_t {
        const char* name;
        std::int64_t index;
        const char* message;
    };
    // Run 1 holds 3 rows: index 3 would read the next run's first row, -4 the
    // previous run's last row.
    const std::vector<case_t> cases = {
        {"past the run", 3, "Index 3 is out of range. Allowed range is from -3 to 2."},
        {"before the run", -4, "Index -4 is out of range. Allowed range is from -3 to 2."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->forget_served();
        EXPECT_EQ(test_support::thrown_text<std::out_of_range>(
                      [&] { (void)groups->request_sample(1, std::span<const std::int64_t>(&test.index, 1), {}); }),
                  test.message);
        // Nothing is awaited in the call above: the bounds check throws from the request itself,
        // before the source is asked for a row.
        EXPECT_TRUE(c->served().empty());
    }
}

TEST(group_column, subscripting_a_sequence_column_picks_inside_every_sequence)
{
    // The lengths 3 and 5 give sequence 0 the values 0 to 20 and sequence 1 the values 30 to 70.
    // Index 1 is then rows 0 + 1 and 3 + 1, holding 10 and 40, and index -1 is rows 2 and 7,
    // holding 20 and 70.
    const auto c = scalar_column("c", tens(8));
    const auto sequences = heimdall_common::make_sequence_column(c, {3, 5});
    using spec = nd::slice_spec;
    struct case_t {
        const char* name;
        nd::dimension_selectors subscripts;
        bool sequence;
        // New run lengths, checked only when the result is still a sequence column. Starting at 1
        // shortens 3 and 5 to 2 and 4, while a stop of 10 is cut to each sequence's own length and
        // leaves 3 and 5.
        std::vector<std::int64_t> lengths;
        values rows;
    };
    const std::vector<case_t> cases = {
        {"one element of each", {spec::single_index(1)}, false, {}, {10, 40}},
        {"last element of each", {spec::single_index(-1)}, false, {}, {20, 70}},
        {"tails", {spec{1, std::nullopt, 1}}, true, {2, 4}, {10, 20, 40, 50, 60, 70}},
        {"stop past the end", {spec{std::nullopt, 10, 1}}, true, {3, 5}, {0, 10, 20, 30, 40, 50, 60, 70}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto sliced = heimdall_common::make_sliced_column(sequences, test.subscripts);
        EXPECT_EQ(sliced->is_sequence(), test.sequence);
        std::shared_ptr<heimdall::column_view> rows = sliced;
        // A slice keeps the runs, so the picked rows are found in the source of the new group. A
        // single index drops the runs and leaves a flat column with one row per sequence, which
        // can be read directly.
        if (test.sequence) {
            EXPECT_EQ(as_group(sliced).lengths(), test.lengths);
            rows = as_group(sliced).source();
        }
        EXPECT_EQ(row_values(await(rows->request_range(0, rows->size(), {}, nullptr))), test.rows);
    }
    // Sequence 0 has 3 elements: element 3 would be sequence 1's first.
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>(
                  [&] { (void)heimdall_common::make_sliced_column(sequences, {spec::single_index(3)}); }),
              "Index 3 is out of range. Allowed range is from -3 to 2.");
}

TEST(group_column, byte_ranges_are_cut_per_run)
{
    const auto c = scalar_column("c", tens(5));
    const auto groups = heimdall_common::make_sequence_column(c, {2, 0, 3});
    const nd::array bytes = await(groups->request_range_bytes(0, 3, {}));
    // The bytes too are fetched in one request over all runs and divided afterwards, so the empty
    // run still gets its own entry of size 0.
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"bytes_range", 0, 5}}));
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0].size(), 2u);
    EXPECT_EQ(bytes[1].size(), 0u);
    EXPECT_EQ(bytes[2].size(), 3u);
    // The innermost entry is one source row, an int64 of 8 bytes.
    EXPECT_EQ(bytes[2][0].size(), 8u);
}

// Builds the per-run values handed to the group constructors: element r stands for every row of
// run r.
nd::array int64_array(std::initializer_list<std::int64_t> v)
{
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(v.begin(), v.end()));
}

TEST(group_column, run_values_are_spread_over_their_runs_without_a_read)
{
    // Source rows 0..5 hold 7, 7, 3, 3, 3, 9: runs [2, 3, 1] with values
    // [7, 3, 9].
    const auto c = scalar_column("c", {7, 7, 3, 3, 3, 9});
    const nd::array keys = int64_array({7, 3, 9});
    // Start and end count runs, not source rows, and end is exclusive. The window 1 to 3 is runs 1
    // and 2, which cover source rows 2 to 5.
    struct window {
        std::int64_t start;
        std::int64_t end;
        std::vector<values> runs;
    };
    const std::vector<window> windows = {
        {0, 3, {{7, 7}, {3, 3, 3}, {9}}},
        {1, 3, {{3, 3, 3}, {9}}},
        {2, 3, {{9}}},
        {0, 1, {{7, 7}}},
    };
    for (const bool spatial : {false, true}) {
        const auto groups = spatial ? heimdall_common::make_spatial_column(c, {2, 3, 1}, keys)
                                    : heimdall_common::make_sequence_column(c, {2, 3, 1}, keys);
        for (const auto& w : windows) {
            SCOPED_TRACE(testing::Message() << spatial << " " << w.start << ".." << w.end);
            const nd::array runs = await(groups->request_range(w.start, w.end, {}, nullptr));
            ASSERT_EQ(runs.size(), w.runs.size());
            for (std::size_t r = 0; r < w.runs.size(); ++r) {
                EXPECT_EQ(row_values(runs[r]), w.runs[r]);
            }
        }
        // The log is still empty after every window, so the rows were built from the run values
        // alone.
        EXPECT_TRUE(c->served().empty());
        EXPECT_TRUE(await(groups->request_range(1, 1, {}, nullptr)).is_null());
        // A single run is the source's read.
        EXPECT_EQ(row_values(await(groups->request_sample(1, {}))), (values{3, 3, 3}));
        EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 2, 5}}));
        // The second pass, for the other kind of column, checks for an empty log again and would
        // otherwise see this read.
        c->forget_served();
    }
}

// The rows of a run of texts: each row's text, or nullopt where it reads as
// the missing value.
std::vector<std::optional<std::string>> run_texts(const nd::array& run)
{
    std::vector<std::optional<std::string>> out;
    for (std::uint64_t j = 0; j < run.size(); ++j) {
        const nd::array row = run[j];
        // A missing row has to be recognised before its type and bytes are looked at. Both forms
        // of null are accepted, and the skipped row still takes a place in the result, so
        // positions keep matching the run's rows.
        if (row.is_null() || row.is_null_value()) {
            out.emplace_back(std::nullopt);
            continue;
        }
        EXPECT_EQ(row.dtype(), nd::dtype::str);
        const auto bytes = row.data();
        // The length is passed explicitly because the bytes are not known to end in a zero. The
        // text is copied out, since the row array goes away at the end of each pass.
        out.emplace_back(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return out;
}

nd::array text_keys(const std::vector<std::optional<std::string>>& keys)
{
    icm::vector<nd::array> rows;
    for (const auto& key : keys) {
        // A missing key becomes a none array that still carries the str type, while an empty
        // string stays a real text. The two must not be confused, as they read back differently.
        rows.push_back(key ? nd::make_string_array(*key) : nd::impl::make_none_array(0, nd::dtype::str));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

TEST(group_column, text_run_values_repeat_over_their_runs_without_a_read)
{
    using texts = std::vector<std::optional<std::string>>;
    const std::string long_text(40, 'q');
    // Runs [2, 1, 3, 0]: "caf\xc3\xa9", a missing value, a long text, "".
    const texts keys = {"caf\xc3\xa9", std::nullopt, long_text, ""};
    const auto c = scalar_column("c", {0, 0, 0, 0, 0, 0});
    for (const bool spatial : {false, true}) {
        const auto groups = spatial ? heimdall_common::make_spatial_column(c, {2, 1, 3, 0}, text_keys(keys))
                                    : heimdall_common::make_sequence_column(c, {2, 1, 3, 0}, text_keys(keys));
        const nd::array runs = await(groups->request_range(0, 4, {}, nullptr));
        ASSERT_EQ(runs.size(), 4u);
        EXPECT_EQ(run_texts(runs[0]), (texts{"caf\xc3\xa9", "caf\xc3\xa9"}));
        EXPECT_EQ(run_texts(runs[1]), (texts{std::nullopt}));
        EXPECT_EQ(run_texts(runs[2]), (texts{long_text, long_text, long_text}));
        // The last run has length 0, so its key is repeated zero times and never shows up.
        EXPECT_EQ(run_texts(runs[3]), texts{});
        const nd::array window = await(groups->request_range(2, 3, {}, nullptr));
        ASSERT_EQ(window.size(), 1u);
        EXPECT_EQ(run_texts(window[0]), (texts{long_text, long_text, long_text}));
        EXPECT_TRUE(c->served().empty());
    }
}

TEST(group_column, run_values_of_another_count_or_form_leave_reads_to_the_source)
{
    const auto c = scalar_column("c", {7, 7, 3});
    // There are two runs, so one value or three do not match, and a null array holds none. The
    // values are ignored even in the second case, where the first two would be right.
    for (const nd::array& keys : {int64_array({7}), int64_array({7, 3, 1}), nd::array()}) {
        const auto groups = heimdall_common::make_sequence_column(c, {2, 1}, keys);
        const nd::array runs = await(groups->request_range(0, 2, {}, nullptr));
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(row_values(runs[0]), (values{7, 7}));
        EXPECT_EQ(row_values(runs[1]), (values{3}));
        // This single read over all rows shows that the fallback goes through the source and is
        // still one request for both runs.
        EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 0, 3}}));
        c->forget_served();
    }
}

TEST(group_column, listed_runs_are_their_values_repeated_without_a_read)
{
    // Runs [2, 3, 1, 0] with values [7, 3, 9, 4] over source rows 7, 7, 3,
    // 3, 3, 9.
    const auto c = scalar_column("c", {7, 7, 3, 3, 3, 9});
    // Entry r of the result is the run named by rows[r], so the list may be out of order and may
    // repeat a run. Listing {2, 0} gives {9} before {7, 7}, and listing {3, 2} starts with an
    // empty run because run 3 has length 0.
    struct listing {
        std::vector<std::int64_t> rows;
        std::vector<values> runs;
    };
    const std::vector<listing> listings = {
        {{2, 0}, {{9}, {7, 7}}},
        {{1, 1, 1}, {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}}},
        {{3, 2}, {{}, {9}}},
        {{0}, {{7, 7}}},
    };
    for (const bool spatial : {false, true}) {
        const auto groups = spatial ? heimdall_common::make_spatial_column(c, {2, 3, 1, 0}, int64_array({7, 3, 9, 4}))
                                    : heimdall_common::make_sequence_column(c, {2, 3, 1, 0}, int64_array({7, 3, 9, 4}));
        for (const auto& l : listings) {
            SCOPED_TRACE(testing::Message() << spatial << " " << l.rows.size() << " from " << l.rows.front());
            const auto runs = as_group(groups).runs_at(l.rows);
            // Must stop the test on failure, as the optional is dereferenced right after.
            ASSERT_TRUE(runs.has_value());
            ASSERT_EQ(runs->size(), l.runs.size());
            for (std::size_t r = 0; r < l.runs.size(); ++r) {
                EXPECT_EQ(row_values((*runs)[r]), l.runs[r]);
            }
        }
        // No rows, or a row outside the runs: nothing, for the reads that
        // check rows themselves.
        EXPECT_FALSE(as_group(groups).runs_at({}).has_value());
        // Four runs make 0 to 3 the valid rows. Here -1 is not counted from the end, unlike in a
        // sample read, and one bad row refuses the whole list although row 0 beside it is fine.
        for (const std::int64_t outside : {std::int64_t{-1}, std::int64_t{4}}) {
            const std::vector<std::int64_t> rows = {0, outside};
            EXPECT_FALSE(as_group(groups).runs_at(rows).has_value());
        }
        EXPECT_TRUE(c->served().empty());
    }
    // Without run values the source answers every read.
    const auto plain = heimdall_common::make_sequence_column(c, {2, 3, 1});
    const std::vector<std::int64_t> rows = {0};
    EXPECT_FALSE(as_group(plain).runs_at(rows).has_value());
    const std::vector<std::int64_t> texts_rows = {1, 0};
    using texts = std::vector<std::optional<std::string>>;
    // Run 0 is two rows of text and run 1 is four missing rows. Listed as {1, 0}, the four missing
    // rows come first.
    const auto text_groups = heimdall_common::make_sequence_column(c, {2, 4}, text_keys({"caf\xc3\xa9", std::nullopt}));
    const auto text_runs = as_group(text_groups).runs_at(texts_rows);
    ASSERT_TRUE(text_runs.has_value());
    ASSERT_EQ(text_runs->size(), 2u);
    EXPECT_EQ(run_texts((*text_runs)[0]), (texts(4, std::nullopt)));
    EXPECT_EQ(run_texts((*text_runs)[1]), (texts{"caf\xc3\xa9", "caf\xc3\xa9"}));
    EXPECT_TRUE(c->served().empty());
}

TEST(group_column, run_values_are_read_from_many_threads_at_once)
{
    // 64 runs of 1..64 rows, run i holding i * 3.
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> rows;
    icm::vector<std::int64_t> keys;
    for (std::int64_t i = 0; i < 64; ++i) {
        lengths.push_back(i + 1);
        keys.push_back(i * 3);
        // Appends i + 1 copies of i * 3, so the source really holds what the run values claim. In
        // all there are 64 * 65 / 2 = 2080 rows.
        rows.insert(rows.end(), static_cast<std::size_t>(i + 1), i * 3);
    }
    const auto c = scalar_column("c", rows);
    const auto groups = heimdall_common::make_sequence_column(c, lengths, nd::impl::make_vector_array(std::move(keys)));
    std::vector<std::optional<std::string>> words;
    for (std::int64_t i = 0; i < 64; ++i) {
        // Every fifth run, starting with run 0, has a missing text; run i otherwise has i letters,
        // so texts of different runs differ in length.
        words.emplace_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::string(i, 'w')));
    }
    const auto texts = heimdall_common::make_spatial_column(c, lengths, text_keys(words));
    // Shared by all readers, hence atomic. Each mismatch adds one, and the total is checked once,
    // after the threads have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        // The loop variable is captured by value because it changes while the threads run. The
        // rest is captured by reference and stays valid only because the threads are joined before
        // this scope ends.
        readers.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                // Each thread starts 7 runs further on, so windows of different threads overlap. A
                // window spans 1 to 9 runs and is cut at 64: with k = 62 in thread 0 it starts at
                // 62, and 62 + 1 + 8 = 71 becomes 64.
                const std::int64_t start = (t * 7 + k) % 64;
                const std::int64_t end = std::min<std::int64_t>(64, start + 1 + k % 9);
                const nd::array runs = await(groups->request_range(start, end, {}, nullptr));
                for (std::int64_t r = start; r < end; ++r) {
                    const auto got = row_values(runs[static_cast<std::uint64_t>(r - start)]);
                    // Round brackets make this r + 1 copies of r * 3, the full content expected of
                    // run r.
                    if (got != values(static_cast<std::size_t>(r + 1), r * 3)) {
                        ++wrong;
                    }
                }
                const nd::array text_runs = await(texts->request_range(start, end, {}, nullptr));
                for (std::int64_t r = start; r < end; ++r) {
                    const auto got = run_texts(text_runs[static_cast<std::uint64_t>(r - start)]);
                    if (got != std::vector<std::optional<std::string>>(static_cast<std::size_t>(r + 1),
                                                                       words[static_cast<std::size_t>(r)])) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(c->served().empty());
}

} // namespace
