/*
 * Runs the construction of query outputs over small hand-built inputs and checks which source rows
 * come back, in what order and with which extra columns. A test pairs a statement, holding offset,
 * limit, direction and sampling, with a cache of records and positions and a source table whose
 * column "row" holds its own row number, so reading that column back names the rows kept. Ordered
 * records give one joined view with a score column at its end, while computed records keep the
 * source's view names. Tests of computed records share a fixture that fixes the random seed and
 * provides a background queue, which must happen before the output is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "base/logger.hpp"
#include "bifrost/random.hpp"
#include "heimdall_common/group_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/output_construction.hpp"
#include "sqx/output_test_tables.hpp"

namespace {

using output_tables::numbered;
using output_tables::read_column;
using output_tables::rows_of;

// The two extremes serve as offsets and limits, where a plain start + count or n - offset would
// leave the range of int64.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// An order cache over rows 0, 1, ... with the given keys, its positions
// sorted ascending as the computation leaves them.
sqx::query_result_cache<sqx::order_t<long>> ordered(const std::vector<sqx::order_value>& keys)
{
    // Positions index into the records, and record r names row r, so positions and rows coincide
    // here. Keys 0.9, 0.1, 0.5 leave the records in place and turn the positions into 1, 2, 0. The
    // order is ascending even for DESC tests, because the direction belongs to the statement.
    sqx::query_result_cache<sqx::order_t<long>> cache;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        cache.records.push_back({keys[r], static_cast<long>(r)});
        cache.positions.push_back(static_cast<std::int64_t>(r));
    }
    sqx::impl::sort_positions(cache.records, cache.positions);
    return cache;
}

query_core::statement window(bool descending, std::int64_t offset = 0, std::int64_t limit = query_core::no_limit)
{
    // Offset and limit are stored as given, without clamping, so negative and huge values reach
    // the code under test.
    query_core::statement s;
    s.order_descending = descending;
    s.offset = offset;
    s.limit = limit;
    return s;
}

sqx::table output_of(const query_core::statement& s, const sqx::table& source,
                     sqx::query_result_cache<sqx::order_t<long>> cache)
{
    // Waits for the result, so an error surfaces here whether the call throws it directly or the
    // future carries it.
    return async::to_std_future(sqx::impl::construct_output(s, source, std::move(cache))).get();
}

std::vector<float> scores_of(const sqx::table& t)
{
    const auto& view = *t.datasets.at("");
    // The score is looked up from the end, which works for any number of source columns before it.
    // The name check does not stop the test, but it reports a wrong last column next to whatever
    // fails after it.
    const auto column = view.get_column_view(view.columns_count() - 1);
    EXPECT_EQ(column->name(), "_order_score_");
    return read_column<float>(*column);
}

TEST(window_of, keeps_offset_and_limit_inside_the_list_without_overflow)
{
    struct case_type {
        std::int64_t n, offset, limit, start, count;
    };
    // Start is clamped to 0..n and count to what is left after it. With n = 5, offset 4 and limit
    // 10 leave one row, and offset 7 starts at 5 with nothing left. A negative offset becomes 0
    // without using up the limit, so -3 with limit 2 still gives two rows. A negative limit counts
    // as 0.
    const std::vector<case_type> cases = {
        {5, 0, int64_max, 0, 5},
        {5, 2, 3, 2, 3},
        {5, 5, int64_max, 5, 0},
        {5, 7, 1, 5, 0},
        {5, -3, 2, 0, 2},
        {5, 0, -1, 0, 0},
        {5, 0, 0, 0, 0},
        {5, 4, 10, 4, 1},
        {5, int64_max, int64_max, 5, 0},
        {5, int64_min, int64_max, 0, 5},
        {5, 1, int64_min, 1, 0},
        {0, 0, int64_max, 0, 0},
        {0, 3, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.offset) + " " + std::to_string(c.limit));
        const auto w = sqx::impl::window_of(c.n, c.offset, c.limit);
        EXPECT_EQ(w.start, c.start);
        EXPECT_EQ(w.count, c.count);
    }
}

TEST(construct_output, ordered_rows_carry_their_score_as_the_last_column)
{
    // A second dataset of the same length shows that the views of a source are joined side by side
    // and that one row selection applies to all their columns.
    sqx::table source = numbered(3);
    source.datasets["other"] = std::make_shared<test_columns::memory_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{output_tables::linear_column("hundred", 3, 100)});
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "DESC" : "ASC");
        const auto out = output_of(window(descending), source, ordered({0.9f, 0.1f, 0.5f}));
        // Fatal checks guard the accesses below: without the single view and its four columns, the
        // lookups by index would have nothing valid to read.
        ASSERT_EQ(out.datasets.size(), 1u);
        const auto& view = *out.datasets.at("");
        // The columns of "ds", then of "other", then the score.
        ASSERT_EQ(view.columns_count(), 4);
        EXPECT_EQ(view.get_column_view(0)->name(), "row");
        EXPECT_EQ(view.get_column_view(1)->name(), "ten");
        EXPECT_EQ(view.get_column_view(2)->name(), "hundred");
        const std::vector<std::int64_t> rows =
            descending ? std::vector<std::int64_t>{0, 2, 1} : std::vector<std::int64_t>{1, 2, 0};
        EXPECT_EQ(rows_of(out, ""), rows);
        // The keys 0.9, 0.1, 0.5 put the rows in the order 1, 2, 0 when ascending, so "hundred"
        // must read 100, 200, 0. A column gathered with different rows than "row" would show up
        // here.
        std::vector<std::int64_t> hundreds;
        for (auto r : rows) {
            hundreds.push_back(100 * r);
        }
        EXPECT_EQ(read_column<std::int64_t>(*view.get_column_view(2)), hundreds);
        EXPECT_EQ(scores_of(out),
                  descending ? std::vector<float>({0.9f, 0.5f, 0.1f}) : std::vector<float>({0.1f, 0.5f, 0.9f}));
    }
}

TEST(construct_output, descending_window_and_ties_follow_the_reversed_list)
{
    // Keys of rows 0..9: ties at 5 (rows 1, 4, 7) and at 2 (rows 0, 9).
    const std::vector<sqx::order_value> keys = {2.0f, 5.0f, 3.0f, 8.0f, 5.0f, 1.0f, 9.0f, 5.0f, 4.0f, 2.0f};
    struct case_type {
        const char* name;
        query_core::statement statement;
        std::vector<std::int64_t> rows;
    };
    // The ascending list is 5, 0, 9, 2, 8, 1, 4, 7, 3, 6 and DESC reads exactly that list
    // backwards, so the ties at 5 come out as 7, 4, 1. Offset and limit apply after the reversal:
    // DESC with offset 8 skips the eight largest and leaves 0, 5, and ascending offset 2 with
    // limit 3 gives 9, 2, 8.
    const std::vector<case_type> cases = {
        {"ascending ties in row order", window(false), {5, 0, 9, 2, 8, 1, 4, 7, 3, 6}},
        {"descending ties in reverse row order", window(true), {6, 3, 7, 4, 1, 8, 2, 9, 0, 5}},
        {"DESC LIMIT 3 gives the three largest, largest first", window(true, 0, 3), {6, 3, 7}},
        {"OFFSET 2 LIMIT 3", window(false, 2, 3), {9, 2, 8}},
        {"DESC OFFSET skips the largest", window(true, 8), {0, 5}},
        {"OFFSET at the end", window(false, 10), {}},
        {"OFFSET past the end", window(false, 17, 2), {}},
        {"negative OFFSET counts as 0", window(false, -4, 2), {5, 0}},
        {"negative LIMIT", window(false, 0, -1), {}},
        {"LIMIT 0", window(true, 0, 0), {}},
        {"largest OFFSET and LIMIT", window(false, int64_max, int64_max), {}},
        {"OFFSET with the largest LIMIT", window(false, 9, int64_max), {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = output_of(c.statement, numbered(10), ordered(keys));
        EXPECT_EQ(rows_of(out, ""), c.rows);
        const auto scores = scores_of(out);
        // The sizes must agree before the loop, which indexes the scores by the expected rows.
        ASSERT_EQ(scores.size(), c.rows.size());
        for (std::size_t j = 0; j < c.rows.size(); ++j) {
            // Expected row numbers index straight into the keys, since record r was built from key
            // r. The keys in this test are all floats, so std::get finds the right alternative.
            EXPECT_EQ(scores[j], std::get<float>(keys[static_cast<std::size_t>(c.rows[j])]));
        }
    }
}

TEST(construct_output, wide_keys_order_exactly_and_nan_stays_last)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct case_type {
        const char* name;
        std::vector<sqx::order_value> keys;
        bool descending;
        std::int64_t limit;
        std::vector<std::int64_t> rows;
    };
    // Keys are compared in their own type. DESC is not a plain reversal once NaN occurs: the
    // numbers are reversed first and the NaN rows follow, themselves reversed, so 1, NaN, 3, NaN
    // gives rows 2, 0, 3, 1. This matters with a limit: a full reversal of NaN, 1, 3, NaN, 2 would
    // start with rows 3 and 0, but LIMIT 2 must return the numbers 3 and 2, at rows 2 and 4.
    const std::vector<case_type> cases = {
        // 16777217 and 16777216 are one float: ordered as floats they would tie.
        {"int64 ids above 2^24",
         {std::int64_t{16777217}, std::int64_t{16777216}, std::int64_t{16777218}},
         false,
         int64_max,
         {1, 0, 2}},
        {"int64 ids above 2^24, DESC",
         {std::int64_t{16777217}, std::int64_t{16777216}, std::int64_t{16777218}},
         true,
         int64_max,
         {2, 0, 1}},
        {"doubles closer than a float", {1.0 + 1e-12, 1.0, 1.0 + 2e-12}, true, int64_max, {2, 0, 1}},
        {"NaN last ascending", {1.0, nan, 3.0, nan}, false, int64_max, {0, 2, 1, 3}},
        {"NaN last descending", {1.0, nan, 3.0, nan}, true, int64_max, {2, 0, 3, 1}},
        {"DESC LIMIT counts numbers before NaN", {nan, 1.0, 3.0, nan, 2.0}, true, 2, {2, 4}},
        {"float NaN last descending",
         {std::numeric_limits<float>::quiet_NaN(), 2.0f, 1.0f},
         true,
         int64_max,
         {1, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source has five rows although some cases give only three keys: the cache decides how
        // many rows come out, and the source only has to contain the rows it names.
        const auto out = output_of(window(c.descending, 0, c.limit), numbered(5), ordered(c.keys));
        EXPECT_EQ(rows_of(out, ""), c.rows);
        // Only the number of scores is checked. As floats, neighbouring ids can round to the same
        // value, and NaN does not compare equal to itself.
        EXPECT_EQ(scores_of(out).size(), c.rows.size());
    }
}

TEST(construct_output, scores_of_keys_that_are_not_floats)
{
    // Text sorts by its content, "a" at row 1 before "b" at row 0, but has no numeric value, so
    // its scores are NaN.
    const auto text = output_of(window(false), numbered(2), ordered({std::string("b"), std::string("a")}));
    EXPECT_EQ(rows_of(text, ""), (std::vector<std::int64_t>{1, 0}));
    const auto text_scores = scores_of(text);
    ASSERT_EQ(text_scores.size(), 2u);
    // A comparison with an expected vector would fail even for correct scores, because NaN is
    // unequal to NaN.
    EXPECT_TRUE(std::isnan(text_scores[0]) && std::isnan(text_scores[1]));

    // Integer keys are converted to float scores, and the scores follow the output order: 40, 7,
    // -2 when descending.
    const auto ints =
        output_of(window(true), numbered(3), ordered({std::int64_t{7}, std::int64_t{-2}, std::int64_t{40}}));
    EXPECT_EQ(scores_of(ints), (std::vector<float>{40.0f, 7.0f, -2.0f}));
}

TEST(construct_output, ordered_records_ignore_sample_by_and_empty_results_keep_their_columns)
{
    // A sample size of 1 would leave a single row if SAMPLE BY took effect. All four rows return
    // in key order, so ordered records pass it by.
    auto sampled = window(false);
    sampled.sample_weight = query_core::generic_functor<double>(query_core::parameter_constants<double>{});
    sampled.sample_size = std::int64_t{1};
    const auto out = output_of(sampled, numbered(4), ordered({4.0f, 3.0f, 2.0f, 1.0f}));
    EXPECT_EQ(rows_of(out, ""), (std::vector<std::int64_t>{3, 2, 1, 0}));

    // Offset 9 lies past the four rows. The result still has "row", "ten" and the score, each of
    // length 0, so a reader can rely on the columns without checking for rows first.
    const auto none = output_of(window(false, 9), numbered(4), ordered({4.0f, 3.0f, 2.0f, 1.0f}));
    const auto& view = *none.datasets.at("");
    ASSERT_EQ(view.columns_count(), 3);
    for (std::int32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(view.get_column_view(c)->size(), 0);
    }
    // Here source and cache are both empty, unlike the case above where only the window is. Column
    // 2 is the score, after the two source columns.
    const auto nothing = output_of(window(true), numbered(0), {});
    EXPECT_EQ(nothing.datasets.at("")->get_column_view(2)->size(), 0);
}

TEST(construct_output, ordered_records_refuse_grouping_and_follow_ungrouping)
{
    // The grouping functor is a placeholder: a non-empty group_by is enough to make the statement
    // a grouping one.
    query_core::statement both = window(false);
    both.group_by.push_back(query_core::generic_functor<int>(query_core::parameter_constants<int>{}));
    both.ungroup = query_core::ungroup_split{};
    query_core::statement grouped = window(false);
    grouped.group_by = both.group_by;
    struct case_type {
        const char* name;
        query_core::statement statement;
        std::int64_t rows;
        std::string message;
    };
    // The conflict of GROUP and UNGROUP is reported ahead of the missing group values, and also
    // with zero rows, so an empty result does not hide a bad statement.
    const std::vector<case_type> cases = {
        {"GROUP with UNGROUP", both, 3, "GROUP and UNGROUP can't be used on the same statement."},
        {"GROUP with UNGROUP and no row", both, 0, "GROUP and UNGROUP can't be used on the same statement."},
        {"GROUP over ordered records", grouped, 3,
         "GROUP BY can't be applied to ordered results without group values."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys only set the number of records; their equal values play no part in the outcome.
        std::vector<sqx::order_value> keys(static_cast<std::size_t>(c.rows), sqx::order_value(1.0f));
        try {
            (void)output_of(c.statement, numbered(3), ordered(keys));
            // Without this line a call that throws nothing would pass, since the checks sit in the
            // handler.
            ADD_FAILURE() << "no error";
        } catch (const sqx::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    // UNGROUP BY SPLIT expands the groups of the source; the positions are
    // not used.
    sqx::table source;
    // Five values cut into groups of lengths 2 and 3, so that there is something to split.
    source.datasets["g"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            heimdall_common::make_sequence_column(output_tables::linear_column("seq", 5), {2, 3})});
    // Limit 1 would drop one of the two positions if the window were applied. All five values are
    // expected, which shows that splitting bypasses it.
    query_core::statement split = window(false, 0, 1);
    split.ungroup = query_core::ungroup_split{};
    const auto out = output_of(split, source, ordered({1.0f, 0.0f}));
    // The view keeps its name "g" here, whereas ordered rows without UNGROUP come out in a single
    // joined view.
    const auto& view = *out.datasets.at("g");
    EXPECT_EQ(read_column<std::int64_t>(*view.get_column_view(0)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(view.get_column_view(view.columns_count() - 1)->name(), "frame_number");
}

// Keeps the lines of the query logger.
class query_log final : public base::logger_adapter {
public:
    // The registry removes a logger by this name, so it must match the string given to remove() in
    // the test below.
    std::string name() const override { return "output-construction-test"; }
    void log(int level, const std::string& logger_name, const std::string& message) override
    {
        // Lines from other loggers are dropped, because the test counts the lines exactly.
        if (logger_name == "morvenic.sqx") {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::to_string(level) + " " + message);
        }
    }
    std::vector<std::string> lines()
    {
        // Returns a copy made under the lock, so the caller can walk it while further messages
        // arrive.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Guards lines_, which log() appends to and lines() copies.
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(construct_output, logs_its_span_at_debug_level)
{
    auto log = std::make_shared<query_log>();
    // Added before the call so that the START line is caught as well. The test keeps its own
    // shared pointer, so the lines stay readable after the logger is removed.
    base::logger_registry::add(log);
    (void)output_of(window(true, 0, 1), numbered(2), ordered({1.0f, 2.0f}));
    base::logger_registry::remove("output-construction-test");
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0 Constructing output... START");
    // Searching from position 0 only tests the prefix, as the elapsed time after it changes from
    // run to run.
    EXPECT_EQ(lines[1].rfind("0 Constructing output... DONE in ", 0), 0u) << lines[1];
}

TEST(scored_output_view, a_failed_position_list_builds_nothing)
{
    // The positions arrive as a promise that has already failed. The call itself has to succeed,
    // and the original std::runtime_error must come out of the resulting future with its type
    // intact.
    auto failed = sqx::impl::scored_output_view(
        async::make_error_promise<icm::vector<std::int64_t>>(std::make_exception_ptr(std::runtime_error("draw"))),
        window(false), numbered(2), {});
    EXPECT_THROW(async::to_std_future(std::move(failed)).get(), std::runtime_error);
}

// Computed records: the weights say which rows SAMPLE BY may draw.
sqx::query_result_cache<sqx::all_t<long>> computed(std::int64_t rows, const std::set<std::int64_t>& weighted)
{
    sqx::query_result_cache<sqx::all_t<long>> cache;
    for (std::int64_t r = 0; r < rows; ++r) {
        sqx::all_t<long> record;
        // The key repeats every three rows: rows 0 to 5 get 0, 1, 2, 0, 1, 2, which gives the
        // grouping test its groups.
        record.values = {sqx::order_value(static_cast<std::int32_t>(r % 3))};
        record.weight = weighted.count(r) != 0 ? 1.0 : 0.0;
        record.row = static_cast<long>(r);
        cache.records.push_back(std::move(record));
        // Positions stay in row order, since computed records are not sorted.
        cache.positions.push_back(r);
    }
    return cache;
}

query_core::statement sample_by(std::int64_t count, bool replace, std::int64_t offset = 0,
                                std::int64_t limit = query_core::no_limit)
{
    auto s = window(false, offset, limit);
    // Setting this functor switches sampling on. Its value does not pick the rows: the draws
    // follow the weights stored in the records.
    s.sample_weight = query_core::generic_functor<double>(query_core::parameter_constants<double>{});
    s.sample_size = count;
    s.sample_replace = replace;
    return s;
}

class computed_output : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The generator is shared by the whole process, so its seed is saved here and put back in
        // TearDown to leave other tests unaffected.
        previous_ = bifrost::random::instance().seed();
        bifrost::random::instance().set_seed(77);
        // An existing queue is kept. One created here stays in place after the test, and later
        // tests reuse it.
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
    }
    void TearDown() override { bifrost::random::instance().set_seed(previous_); }

    static std::vector<std::int64_t> rows(const query_core::statement& s, sqx::query_result_cache<sqx::all_t<long>> c,
                                          std::int64_t source_rows)
    {
        // Reads the view "ds", because computed records keep the view names of the source.
        return rows_of(async::to_std_future(sqx::impl::construct_output(s, numbered(source_rows), std::move(c))).get());
    }

private:
    // Holds no value if no seed was reported, and is handed back in that state.
    std::optional<std::uint32_t> previous_;
};

TEST_F(computed_output, sample_by_draws_from_the_window_with_a_fixed_seed)
{
    // Rows 2, 50, 120 and 130 carry weight; LIMIT 100 leaves only 2 and 50.
    const std::set<std::int64_t> weighted = {2, 50, 120, 130};
    struct case_type {
        const char* name;
        query_core::statement statement;
        std::size_t count;
        std::set<std::int64_t> allowed;
        bool distinct;
    };
    // Two draws without replacement from two weighted rows must return both, while nine draws from
    // the same two must repeat some. Offset 100 leaves rows 100 to 139, where only 120 and 130
    // have weight. The window is therefore cut first and the sample drawn from what remains.
    const std::vector<case_type> cases = {
        {"without replacement inside LIMIT 100", sample_by(2, false, 0, 100), 2, {2, 50}, true},
        {"with replacement inside LIMIT 100", sample_by(9, true, 0, 100), 9, {2, 50}, false},
        {"OFFSET moves the window", sample_by(2, false, 100), 2, {120, 130}, true},
        {"with replacement over everything", sample_by(12, true), 12, weighted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = rows(c.statement, computed(140, weighted), 140);
        ASSERT_EQ(first.size(), c.count);
        for (auto r : first) {
            EXPECT_EQ(c.allowed.count(r), 1u) << r;
        }
        if (c.distinct) {
            // A set drops repeats, so equal sizes mean that no row was drawn twice.
            EXPECT_EQ(std::set<std::int64_t>(first.begin(), first.end()).size(), first.size());
        }
        // The same seed draws the same rows.
        EXPECT_EQ(rows(c.statement, computed(140, weighted), 140), first);
    }
}

TEST_F(computed_output, sample_by_over_an_empty_window_fails_at_once)
{
    for (const auto& [name, statement, rows_in] :
         std::vector<std::tuple<const char*, query_core::statement, std::int64_t>>{
             {"OFFSET past the end", sample_by(1, false, 9), 5}, {"empty source", sample_by(1, true), 0}}) {
        SCOPED_TRACE(name);
        // The future is not waited for: the exception has to leave the call itself, before any
        // background work could report it.
        try {
            (void)sqx::impl::construct_output(statement, numbered(rows_in), computed(rows_in, {0}));
            ADD_FAILURE() << "no error";
        } catch (const sqx::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Can't sample empty column.");
        }
        // The same empty window is valid without sampling and gives no rows. Clearing the weight
        // is enough to turn sampling off, although the sample size is still set.
        auto plain = statement;
        plain.sample_weight = {};
        EXPECT_EQ(rows(plain, computed(rows_in, {0}), rows_in), std::vector<std::int64_t>{});
    }
}

TEST_F(computed_output, windows_grouping_and_ungrouping_of_computed_records)
{
    // No row has weight here, yet rows 1, 2, 3 come back: weights count only when sampling.
    EXPECT_EQ(rows(window(false, 1, 3), computed(6, {}), 6), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(rows(window(false, 8, 3), computed(6, {}), 6), std::vector<std::int64_t>{});

    // GROUP BY the key r % 3 after OFFSET 1: groups {1, 4}, {2, 5}, {3}.
    auto grouped = window(false, 1);
    // Groups appear in the order their keys are first met, not in key order. Offset 1 removes row
    // 0, so key 1 comes first with rows 1 and 4, then key 2 with 2 and 5, and key 0 last with row
    // 3 alone.
    grouped.group_by.push_back(query_core::generic_functor<int>(query_core::parameter_constants<int>{}));
    const auto out = async::to_std_future(sqx::impl::construct_output(grouped, numbered(6), computed(6, {}))).get();
    const auto column = out.datasets.at("ds")->get_column_view(0);
    ASSERT_EQ(column->size(), 3);
    std::vector<std::vector<std::int64_t>> groups;
    for (std::int64_t g = 0; g < 3; ++g) {
        // One sample of a grouped column is a whole group, so its volume is the group's length and
        // differs between groups.
        const auto run = async::to_std_future(column->request_sample(g, {})).get();
        std::vector<std::int64_t> members;
        for (std::uint64_t i = 0; i < run.volume(); ++i) {
            members.push_back(run.value<std::int64_t>(i));
        }
        groups.push_back(members);
    }
    EXPECT_EQ(groups, (std::vector<std::vector<std::int64_t>>{{1, 4}, {2, 5}, {3}}));

    // Computed records have group values, so the grouping alone works, as shown above. Adding
    // UNGROUP is what makes this statement fail.
    auto both = grouped;
    both.ungroup = std::int64_t{2};
    try {
        (void)async::to_std_future(sqx::impl::construct_output(both, numbered(6), computed(6, {}))).get();
        ADD_FAILURE() << "no error";
    } catch (const sqx::parser_error& e) {
        EXPECT_EQ(std::string(e.what()), "GROUP and UNGROUP can't be used on the same statement.");
    }

    // UNGROUP BY SPLIT of a grouped source ignores the window of positions.
    sqx::table grouped_source;
    grouped_source.datasets["ds"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            heimdall_common::make_sequence_column(output_tables::linear_column("seq", 5), {3, 2})});
    // Offset 1 and limit 1 over two positions would keep only the second group; all five values
    // are expected regardless.
    auto split = window(false, 1, 1);
    split.ungroup = query_core::ungroup_split{};
    const auto expanded =
        async::to_std_future(sqx::impl::construct_output(split, grouped_source, computed(2, {}))).get();
    const auto& expanded_view = *expanded.datasets.at("ds");
    EXPECT_EQ(read_column<std::int64_t>(*expanded_view.get_column_view(0)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // The last column counts within each group and restarts at 0: lengths 3 and 2 give 0, 1, 2, 0,
    // 1.
    EXPECT_EQ(read_column<std::int64_t>(*expanded_view.get_column_view(expanded_view.columns_count() - 1)),
              (std::vector<std::int64_t>{0, 1, 2, 0, 1}));

    // UNGROUP BY a count needs a grouped source.
    auto recut = window(false);
    // The columns of the numbered source are plain values, not sequences, so there are no groups
    // to cut again into runs of two.
    recut.ungroup = std::int64_t{2};
    try {
        (void)async::to_std_future(sqx::impl::construct_output(recut, numbered(6), computed(6, {}))).get();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "The source dataset is not a group.");
    }
}

} // namespace
