// Whole JOIN queries over committed datasets: each kind over keys with
// duplicates, NaN, empty sides, wide integers, text and JSON, read back as
// the pairs of rows they join; a missing side reads as an empty row.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "from_fixture.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "nd/values/dict.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

using pairs_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Dataset URLs stand in the query text as quoted names; subqueries are passed to joined() without
// this.
std::string q(const std::string& url)
{
    return "\"" + url + "\"";
}

// A dataset of key column "k" and row-number column `rows_name`.
std::string keyed(const std::string& label, const morvenic_core::type& type, nd::array keys,
                  const std::string& rows_name)
{
    // The size has to be read before keys is moved into the column list below. The row numbers run
    // from 0 to n - 1, which lets a result row be traced back to its source row.
    const auto n = static_cast<std::int64_t>(keys.size());
    return make_dataset(label, {{"k", type, std::move(keys)}, {rows_name, int_type(), int_values(counting(n))}});
}

// The joined rows of `a` and `b` as (left row, right row), -1 for a row
// missing on its side.
pairs_t joined(const std::string& a, const std::string& kind, const std::string& b)
{
    // Runs on each call, so a test can call joined() repeatedly or on its own without any set-up
    // order.
    morvenic_api::register_data_source();
    // Both sources are pasted in as given, so each may be a quoted URL or a parenthesised SELECT.
    // The ON clause is added for every kind, CROSS JOIN included, where the expected pairs show
    // that it filters nothing.
    const auto result =
        await(sqx::query("SELECT a.l, b.r FROM " + a + " AS a " + kind + " " + b + " AS b ON a.k = b.k", {}, {}));
    const auto l = ints_of(*result, "l");
    const auto r = ints_of(*result, "r");
    EXPECT_EQ(l.size(), r.size());
    pairs_t out;
    // The size check above does not stop the function, so the loop ends at the shorter column
    // rather than reading past it.
    for (std::size_t i = 0; i < std::min(l.size(), r.size()); ++i) {
        out.emplace_back(l[i], r[i]);
    }
    return out;
}

// Builds a column of one scalar per row. Callers name T explicitly, so literals such as {1, 2, 2,
// 3} become float keys and not int.
template <typename T>
nd::array values_of(std::vector<T> values)
{
    const auto n = static_cast<std::int64_t>(values.size());
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(values.begin(), values.end()), icm::shape{n});
}

// The empty shape makes each row a single value, as a join key must be.
morvenic_core::type scalar(nd::dtype d)
{
    return morvenic_core::type::make_generic(nd::type(d, icm::shape{}));
}

TEST(join_queries, every_kind_pairs_left_1_2_2_3_with_right_2_2_4)
{
    struct key_set {
        const char* name;
        std::string left;
        std::string right;
    };
    // The three sets hold the same keys in the same rows, as integers, as floats against integers
    // and as text, so one table of expected pairs serves them all.
    const std::vector<key_set> sets = {
        {"int64", keyed("jq-int-l", int_type(), int_values({1, 2, 2, 3}), "l"),
         keyed("jq-int-r", int_type(), int_values({2, 2, 4}), "r")},
        {"float32 against int64", keyed("jq-float-l", scalar(nd::dtype::float32), values_of<float>({1, 2, 2, 3}), "l"),
         keyed("jq-float-r", int_type(), int_values({2, 2, 4}), "r")},
        {"text", keyed("jq-text-l", text_type(), text_values({"1", "2", "2", "3"}), "l"),
         keyed("jq-text-r", text_type(), text_values({"2", "2", "4"}), "r")},
    };
    struct kind_case {
        const char* keywords;
        pairs_t expected;
    };
    // Key 2 is in left rows 1 and 2 and in right rows 0 and 1, which gives 2 x 2 = 4 pairs,
    // ordered by left row and then by right row.
    const pairs_t inner = {{1, 0}, {1, 1}, {2, 0}, {2, 1}};
    // Left rows 0 and 3 (keys 1 and 3) have no partner and stand at their place in key order with
    // -1 on the right. Right row 2 (key 4) comes last with -1 on the left. The comparison is
    // exact, so order counts as well as content.
    const std::vector<kind_case> kinds = {
        {"JOIN", inner},
        {"INNER JOIN", inner},
        {"LEFT JOIN", {{0, -1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, -1}}},
        {"RIGHT OUTER JOIN", {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {-1, 2}}},
        {"FULL JOIN", {{0, -1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, -1}, {-1, 2}}},
        {"CROSS JOIN",
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}}},
    };
    for (const auto& s : sets) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(s.name) + " " + k.keywords);
            EXPECT_EQ(joined(q(s.left), k.keywords, q(s.right)), k.expected);
        }
    }
}

TEST(join_queries, an_outer_join_with_an_empty_side_returns_the_other_sides_rows)
{
    // The keys are in descending order, so rows kept in key order come out as 1 (key 3), then 0
    // (key 5), unlike their stored order.
    const auto left = keyed("jq-empty-l", int_type(), int_values({5, 3}), "l");
    const auto right = keyed("jq-empty-r", int_type(), int_values({3, 9}), "r");
    // No key exceeds 100, so the subquery yields a side that has its columns but no rows.
    const std::string no_right = "(SELECT * FROM " + q(right) + " WHERE k > 100)";
    const std::string no_left = "(SELECT * FROM " + q(left) + " WHERE k > 100)";
    struct case_type {
        std::string a;
        const char* kind;
        std::string b;
        pairs_t expected;
    };
    // A kind returns rows here only if it keeps the unmatched rows of the side that is not empty;
    // the other kinds must give an empty result and not an error.
    const std::vector<case_type> cases = {
        {q(left), "LEFT JOIN", no_right, {{1, -1}, {0, -1}}},
        {q(left), "FULL JOIN", no_right, {{1, -1}, {0, -1}}},
        {q(left), "RIGHT JOIN", no_right, {}},
        {q(left), "JOIN", no_right, {}},
        {q(left), "CROSS JOIN", no_right, {}},
        {no_left, "RIGHT JOIN", q(right), {{-1, 0}, {-1, 1}}},
        {no_left, "FULL JOIN", q(right), {{-1, 0}, {-1, 1}}},
        {no_left, "LEFT JOIN", q(right), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.kind + " " + c.b);
        EXPECT_EQ(joined(c.a, c.kind, c.b), c.expected);
    }
}

TEST(join_queries, nan_keys_join_nothing_and_outer_kinds_keep_them)
{
    // NaN is unequal even to itself, so left rows 0 and 2 must not pair with right row 1 although
    // all three hold it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto left = keyed("jq-nan-l", scalar(nd::dtype::float32), values_of<float>({nan, 1, nan, 2}), "l");
    const auto right = keyed("jq-nan-r", scalar(nd::dtype::float32), values_of<float>({2, nan, 1}), "r");
    EXPECT_EQ(joined(q(left), "JOIN", q(right)), (pairs_t{{1, 2}, {3, 0}}));
    // The matched pairs come first in key order, then the NaN rows of the left side, then those of
    // the right.
    EXPECT_EQ(joined(q(left), "FULL JOIN", q(right)), (pairs_t{{1, 2}, {3, 0}, {0, -1}, {2, -1}, {-1, 1}}));
}

TEST(join_queries, wide_integer_ids_stay_distinct)
{
    struct case_type {
        const char* name;
        std::string left;
        std::string right;
        pairs_t expected;
    };
    // Each case uses keys that a lossy conversion would merge or misorder. 16777217 becomes
    // 16777216 as a float32, and 9007199254740993 becomes 9007199254740992 as a float64, so the
    // mixed case may pair only the 3s. Both large uint64 keys would round to 2^63 as float64, and
    // read as signed they would sort before 1, whereas {2, 1} is expected first.
    const std::vector<case_type> cases = {
        {"int64 above 2^24",
         keyed("jq-wide-l", int_type(), int_values({16777216, 16777217, 16777218}), "l"),
         keyed("jq-wide-r", int_type(), int_values({16777217, 16777219}), "r"),
         {{1, 0}}},
        {"int64 above 2^53",
         keyed("jq-huge-l", int_type(), int_values({9007199254740993, 9007199254740992}), "l"),
         keyed("jq-huge-r", int_type(), int_values({9007199254740993}), "r"),
         {{0, 0}}},
        {"int64 against float64",
         keyed("jq-mixed-l", int_type(), int_values({9007199254740993, 3}), "l"),
         keyed("jq-mixed-r", scalar(nd::dtype::float64), values_of<double>({9007199254740992.0, 3.0}), "r"),
         {{1, 1}}},
        {"uint64 past 2^63",
         keyed("jq-unsigned-l", scalar(nd::dtype::uint64),
               values_of<std::uint64_t>({9223372036854775809ULL, 9223372036854775810ULL, 1}), "l"),
         keyed("jq-unsigned-r", scalar(nd::dtype::uint64), values_of<std::uint64_t>({9223372036854775810ULL, 1}), "r"),
         {{2, 1}, {1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined(q(c.left), "JOIN", q(c.right)), c.expected);
    }
}

TEST(join_queries, json_keys_pair_by_json_equality)
{
    // Parses each JSON text into one dict row, keeping the order given.
    const auto dicts = [](std::vector<const char*> documents) {
        icm::vector<nd::dict> rows;
        for (const char* d : documents) {
            rows.push_back(nd::dict(icm::const_json::parse(d)));
        }
        return nd::impl::make_vector_array(std::move(rows));
    };
    const auto dict_type = morvenic_core::type_from_name("dict");
    const auto left = keyed("jq-json-l", dict_type, dicts({R"({"a": 1, "b": 2})", R"({"a": 2})", "{}"}), "l");
    const auto right = keyed("jq-json-r", dict_type, dicts({R"({"a": 2.0})", R"({"b": 2, "a": 1})"}), "r");
    // The empty object has no partner and comes first. Left row 1 matches because 2 equals 2.0,
    // and left row 0 because the order of members does not matter.
    EXPECT_EQ(joined(q(left), "LEFT JOIN", q(right)), (pairs_t{{2, -1}, {1, 0}, {0, 1}}));
}

TEST(join_queries, a_key_row_of_several_values_fails_the_query)
{
    // With an inner shape of 2, the four numbers form two key rows, [1, 2] and [3, 4].
    const auto pairs =
        make_dataset("jq-pairs", {{"k", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{2})),
                                   nd::impl::make_vector_array_with_shape<std::int64_t>(
                                       icm::vector<std::int64_t>{1, 2, 3, 4}, icm::shape{2, 2})},
                                  {"l", int_type(), int_values({0, 1})}});
    // Key 1 equals the first element of the left row [1, 2], so a join that looked only at first
    // elements would succeed here instead of failing.
    const auto right = keyed("jq-pairs-r", int_type(), int_values({1}), "r");
    morvenic_api::register_data_source();
    try {
        (void)await(sqx::query("SELECT * FROM " + q(pairs) + " AS a JOIN " + q(right) + " AS b ON a.k = b.k", {}, {}));
        ADD_FAILURE() << "joined";
    } catch (const std::exception& e) {
        // Compares the characters of the message, so its wording is part of what this test fixes.
        EXPECT_STREQ(e.what(), "Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions.");
    }
}

} // namespace
} // namespace from_test
