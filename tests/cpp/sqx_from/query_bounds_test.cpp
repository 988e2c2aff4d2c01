// The bounds of whole queries: integer arithmetic that leaves its dtype,
// chains of 10,000 AND, OR and + terms, conditions over an empty row and over
// the missing side of a join, sample and ungroup counts past what can be
// held. Each query answers the values written or one exact error, and
// nothing is allocated beyond the data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "from_fixture.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

// Runs whole queries at the edges of what the engine accepts and compares each answer with exact
// values or an exact error. Most tests are tables of `bound_case`: `run` turns a query into an
// `outcome`, catching the exception if there is one, and `text_of` renders the actual and expected
// outcomes so that one string comparison covers both kinds. Cases whose order or content is
// random, and the left join test, check properties of the result instead.
std::string q(const std::string& url)
{
    return "\"" + url + "\"";
}

// `count` copies of `term` joined by `glue`.
std::string chain(const std::string& term, const std::string& glue, int count)
{
    // The first term goes in before the loop, so `count` terms carry `count` - 1 glues: three of
    // "id" with " + " give "id + id + id". A count below 1 still yields one term.
    std::string text = term;
    for (int i = 1; i < count; ++i) {
        text += glue + term;
    }
    return text;
}

using ints = std::vector<std::int64_t>;
// The expected column values, or the exact error.
using outcome = std::variant<ints, std::string>;

// `column` is the one read back from the result; it plays no part when the query itself is
// refused.
struct bound_case {
    std::string name;
    std::string query;
    std::string column;
    outcome expected;
};

// Reading the column happens inside the try as well, so an error raised there is reported like one
// from the query. Registration is repeated on each call, which lets a test call this without any
// setup.
outcome run(const std::string& text, const std::string& column)
{
    morvenic_api::register_data_source();
    try {
        const auto result = await(sqx::query(text, sqx::options{}, {}));
        return ints_of(*result, column);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// The prefixes keep an error from ever equalling a list of values, and a mismatch prints readably.
// Values 5 and 6 become "values: 5 6", and an empty result is just "values:".
std::string text_of(const outcome& o)
{
    if (const auto* error = std::get_if<std::string>(&o)) {
        return "error: " + *error;
    }
    std::string text = "values:";
    for (const auto v : std::get<ints>(o)) {
        text += " " + std::to_string(v);
    }
    return text;
}

// Holds ids 0 to 199, created once. The largest id, 199, is what the per-row overflow cases are
// tuned to.
const std::string& ids()
{
    static const std::string url = make_dataset("bounds-ids", {{"id", int_type(), int_values(counting(200))}});
    return url;
}

TEST(query_bounds, integer_arithmetic_that_leaves_int64_is_refused_in_folded_literals_and_per_row)
{
    const std::string from = "SELECT id FROM " + q(ids()) + " WHERE ";
    // The per-row constants sit right at the edge. 199 * 46348603200275256 exceeds the int64
    // maximum by 137 while 198 times it fits, and 199 + 9223372036854775609 exceeds it by one. In
    // the difference, row 0 already falls below the minimum, so its operands are the ones named.
    // The two accepted cases stay just inside: the first reduces to id < 197 together with id >
    // 193, and the second reaches the maximum exactly at id 199.
    const std::vector<bound_case> cases = {
        {"folded sum", from + "id < 9223372036854775807 + 1", "id",
         "Integer overflow in addition of int64: 9223372036854775807 + 1"},
        {"folded product", from + "id < 4611686018427387904 * 2", "id",
         "Integer overflow in multiplication of int64: 4611686018427387904 * 2"},
        {"folded difference", from + "id > -9223372036854775808 - 1", "id",
         "Integer overflow in subtraction of int64: -9223372036854775808 - 1"},
        {"difference per row", from + "id - 9223372036854775807 - 10 > 0", "id",
         "Integer overflow in subtraction of int64: -9223372036854775807 - 10"},
        {"product per row", from + "id * 46348603200275256 > 0", "id",
         "Integer overflow in multiplication of int64: 199 * 46348603200275256"},
        {"sum per row", from + "id + 9223372036854775609 > 0", "id",
         "Integer overflow in addition of int64: 199 + 9223372036854775609"},
        {"the last values that fit", from + "id - 9223372036854775807 < -9223372036854775610 AND id > 193", "id",
         ints{194, 195, 196}},
        {"a sum up to the largest value", from + "id + 9223372036854775608 = 9223372036854775807", "id", ints{199}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.query);
        EXPECT_EQ(text_of(run(c.query, c.column)), text_of(c.expected));
    }
}

TEST(query_bounds, chains_of_ten_thousand_terms_are_refused_and_chains_within_the_bound_run)
{
    const std::string from = "SELECT id FROM " + q(ids()) + " WHERE ";
    const std::string too_deep =
        "The expression nests more than 1000 levels deep; a long AND or OR chain can be written as IN (...).";
    // The 1,000-term case marks the edge, being refused already. The accepted chains have answers
    // that can be worked out by hand: repeating id > 196 changes nothing, the OR chain needs its
    // very last term to find 6, and 300 * id = 900 holds for id 3 alone.
    const std::vector<bound_case> cases = {
        {"10,000 AND terms", from + chain("id >= 0", " AND ", 10000), "id", too_deep},
        {"10,000 OR terms", from + chain("id = 5", " OR ", 10000), "id", too_deep},
        {"10,000 + terms", from + chain("id", " + ", 10000) + " = 0", "id", too_deep},
        {"1,000 AND terms", from + chain("id >= 0", " AND ", 1000), "id", too_deep},
        // Chains well inside the bound, so that they run within the stacks of
        // the sanitizer builds too (the Python table runs 999 terms).
        {"300 AND terms", from + chain("id > 196", " AND ", 300), "id", ints{197, 198, 199}},
        {"300 OR terms", from + chain("id = 5", " OR ", 299) + " OR id = 6", "id", ints{5, 6}},
        {"300 + terms", from + chain("id", " + ", 300) + " = 900", "id", ints{3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(run(c.query, c.column)), text_of(c.expected));
    }
}

TEST(query_bounds, sample_and_ungroup_counts_past_the_row_bound_are_refused_before_any_allocation)
{
    const std::string ten = make_dataset("bounds-ten", {{"id", int_type(), int_values(counting(10))},
                                                        {"g", int_type(), int_values({0, 0, 0, 1, 1, 1, 1, 2, 2, 2})}});
    const std::string from = "SELECT id FROM " + q(ten);
    // The percentage is turned into a count before the check: 10 rows * 1000000000000 / 100 is
    // 100000000000. Leaving REPLACE out is refused just like REPLACE TRUE, whereas REPLACE FALSE
    // caps the count at the ten rows and succeeds.
    const std::vector<bound_case> cases = {
        {"a percentage of a trillion", from + " SAMPLE BY 1 REPLACE TRUE LIMIT 1000000000000 PERCENT", "id",
         "Sample count 100000000000 is more than 2147483647 rows."},
        {"a count past 2^31 - 1", from + " SAMPLE BY 1 REPLACE LIMIT 2147483648", "id",
         "Sample count 2147483648 is more than 2147483647 rows."},
        {"the largest count", from + " SAMPLE BY 1 LIMIT 9223372036854775807", "id",
         "Sample count 9223372036854775807 is more than 2147483647 rows."},
        {"without replacement the rows bound the count", from + " SAMPLE BY 1 REPLACE FALSE LIMIT 9223372036854775807",
         "id", ints{}},
        {"ungroup by 2^63 - 1",
         "SELECT * FROM (SELECT id, g FROM " + q(ten) + " GROUP BY g) UNGROUP BY 9223372036854775807", "id",
         "UNGROUP BY count 9223372036854775807 is more than 2147483647 rows."},
        {"ungroup by 2^31", "SELECT * FROM (SELECT id, g FROM " + q(ten) + " GROUP BY g) UNGROUP BY 2147483648", "id",
         "UNGROUP BY count 2147483648 is more than 2147483647 rows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome got = run(c.query, c.column);
        // The draw order is random, so the sorted values are compared and the empty `expected` of
        // this case is not used.
        if (c.name == "without replacement the rows bound the count") {
            // Each of the ten rows once, in drawn order.
            ASSERT_TRUE(std::holds_alternative<ints>(got)) << text_of(got);
            ints sorted = std::get<ints>(got);
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, counting(10));
            continue;
        }
        EXPECT_EQ(text_of(got), text_of(c.expected));
    }
    // With replacement a sample may still pass the row count.
    const outcome thousand = run(from + " SAMPLE BY 1 REPLACE TRUE LIMIT 1000", "id");
    ASSERT_TRUE(std::holds_alternative<ints>(thousand)) << text_of(thousand);
    EXPECT_EQ(std::get<ints>(thousand).size(), 1000u);
    for (const auto v : std::get<ints>(thousand)) {
        EXPECT_TRUE(v >= 0 && v < 10) << v;
    }
}

TEST(query_bounds, the_missing_side_of_a_left_join_reads_as_null_in_weights_order_group_and_sample)
{
    const std::string left = make_dataset(
        "bounds-left", {{"k", int_type(), int_values({0, 1, 2, 3})}, {"l", int_type(), int_values({0, 1, 2, 3})}});
    const std::string right =
        make_dataset("bounds-right", {{"k", int_type(), int_values({1, 2})}, {"w", int_type(), int_values({5, 7})}});
    // Joined on k, the rows l = 0, 1, 2, 3 see b.w as missing, 5, 7, missing.
    const std::string join = " FROM " + q(left) + " AS a LEFT JOIN " + q(right) + " AS b ON a.k = b.k";
    morvenic_api::register_data_source();

    // A condition over a missing row holds on none.
    const auto weighted = await(sqx::query("SELECT a.l, SUM_WEIGHT(b.w > 6: 2, b.w > 0: 1) AS s" + join, {}, {}));
    const auto s = column_of(*weighted, "s");
    ASSERT_NE(s, nullptr);
    const nd::array sums = await(s->request_range(0, s->size(), storage::fetch_options{}, nullptr));
    ASSERT_EQ(sums.size(), 4u);
    // Weight 5 passes only the second condition and sums to 1; weight 7 passes both and sums to 2
    // + 1 = 3. The missing rows at both ends add nothing.
    const float expected[] = {0.0F, 1.0F, 3.0F, 0.0F};
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sums[i].value<float>(0), expected[i]) << i;
    }
    // Missing keys order after every value and form one group.
    const ints ordered = std::get<ints>(run("SELECT a.l" + join + " ORDER BY b.w", "l"));
    // Only the first two places are checked, since the missing rows 0 and 3 tie and either may
    // come first.
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0], 1);
    EXPECT_EQ(ordered[1], 2);
    const auto grouped = await(sqx::query("SELECT b.w" + join + " GROUP BY b.w", {}, {}));
    // The groups are 5, 7 and the one shared by both missing rows.
    EXPECT_EQ(grouped->size(), 3);
    // A missing weight is never drawn.
    const outcome sampled = run("SELECT a.l" + join + " SAMPLE BY b.w REPLACE TRUE LIMIT 200", "l");
    ASSERT_TRUE(std::holds_alternative<ints>(sampled)) << text_of(sampled);
    ASSERT_EQ(std::get<ints>(sampled).size(), 200u);
    // Only l = 1 and l = 2 carry a weight, so a single 0 or 3 among the 200 draws means a missing
    // row was given one.
    for (const auto v : std::get<ints>(sampled)) {
        EXPECT_TRUE(v == 1 || v == 2) << v;
    }
}

} // namespace
} // namespace from_test
