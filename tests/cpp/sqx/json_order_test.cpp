// The order of JSON values is a strict weak order whose equivalence is the
// query language's JSON equality, so sorting, grouping and joins agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/json_equal.hpp"
#include "query_core/json_equal.hpp"

namespace {

using icm::const_json;
using sqx::impl::json_equal;
using sqx::impl::json_less;

// Wraps the function in a type, as std::map takes its comparator as a template argument and
// creates it by default.
struct json_less_functor {
    bool operator()(const const_json& a, const const_json& b) const { return json_less(a, b); }
};

// Pairs that an order taken kind by kind (or through doubles) gets wrong:
// each is either equivalent (0) or ordered (-1: a first).
TEST(json_order, equal_values_are_equivalent_and_unequal_ones_ordered)
{
    struct case_type {
        const char* a;
        const char* b;
        int compare;
    };
    const std::vector<case_type> cases = {
        {"true", "1", 0},
        {"false", "0.0", 0},
        {"true", "\"a\"", 1},
        {"\"a\"", "1", -1},
        {"-1", "false", -1},
        {"true", "2", -1},
        {"[true]", "[1]", -1},
        {"{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": 1}", 0},
        {"{\"b\": 0, \"a\": 5}", "{\"a\": 4, \"c\": 0}", 1},
        {"9007199254740993", "9007199254740992.0", 1},
        {"9007199254740992", "9007199254740992.0", 0},
        {"18446744073709551615", "18446744073709551616.0", -1},
        {"9223372036854775807", "9223372036854775808.0", -1},
        {"-9223372036854775808", "-9223372036854775808.0", 0},
        {"18446744073709551615", "-1", 1},
        {"1", "1.0", 0},
        {"[1, {\"x\": 1.0}]", "[1.0, {\"x\": 1}]", 0},
        {"\"ab\"", "\"abc\"", -1},
        {"\"a\\u0000b\"", "\"a\\u0000c\"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = const_json::parse(c.a);
        const auto b = const_json::parse(c.b);
        EXPECT_EQ(json_less(a, b), c.compare < 0);
        EXPECT_EQ(json_less(b, a), c.compare > 0);
        // Ties equality to the order: values are equal exactly when neither sorts before the
        // other.
        EXPECT_EQ(json_equal(a, b), c.compare == 0);
        EXPECT_EQ(json_equal(b, a), c.compare == 0);
        EXPECT_EQ(sqx::impl::json_compare(a, b), c.compare);
    }
}

TEST(json_order, a_nan_sorts_after_every_number_and_with_other_nans)
{
    // Built directly as values, since JSON text has no way to write a NaN.
    const rapidjson::Value nan(std::numeric_limits<double>::quiet_NaN());
    // The negated NaN differs in its sign bit only, which must not affect the order.
    const rapidjson::Value other_nan(-std::numeric_limits<double>::quiet_NaN());
    const rapidjson::Value infinity(std::numeric_limits<double>::infinity());
    const rapidjson::Value largest(std::numeric_limits<std::uint64_t>::max());
    const rapidjson::Value yes(true);
    EXPECT_EQ(icm::json_compare(nan, other_nan), 0);
    // NaN has to equal itself here, unlike in floating-point comparison. If it were merely
    // unordered against numbers, 1 and 2 would both be equivalent to it while 1 < 2, and sorting
    // would have no consistent order to follow.
    EXPECT_EQ(icm::json_compare(nan, nan), 0);
    EXPECT_EQ(icm::json_compare(infinity, nan), -1);
    EXPECT_EQ(icm::json_compare(largest, nan), -1);
    EXPECT_EQ(icm::json_compare(nan, largest), 1);
    EXPECT_EQ(icm::json_compare(yes, nan), -1);
}

// Random values built from atoms that sit on every boundary of the order:
// bools against numbers, integers around 2^53, 2^63 and 2^64 in both integer
// and double form, strings sharing prefixes, objects in both member orders.
std::string random_json(std::mt19937& rng, int depth)
{
    static const std::vector<std::string> atoms = {
        "null",
        "true",
        "false",
        "0",
        "1",
        "1.0",
        "-1",
        "0.5",
        "2",
        "-0.0",
        "9007199254740992",
        "9007199254740993",
        "9007199254740992.0",
        "18446744073709551615",
        "18446744073709551616.0",
        "-9223372036854775808",
        "9223372036854775807",
        "9223372036854775808.0",
        "\"\"",
        "\"a\"",
        "\"ab\"",
        "\"b\"",
        "{}",
        "[]",
    };
    // Shapes 0 to 5 give an atom, 6 and 7 an array, 8 and 9 an object. At depth 0 only atoms can
    // be drawn, which ends the recursion.
    std::uniform_int_distribution<int> pick(0, depth > 0 ? 9 : 5);
    const int shape = pick(rng);
    if (shape <= 5) {
        return atoms[std::uniform_int_distribution<std::size_t>(0, atoms.size() - 1)(rng)];
    }
    // Zero elements are allowed, so empty arrays and objects also come from here.
    const int n = std::uniform_int_distribution<int>(0, 2)(rng);
    std::string text;
    if (shape <= 7) {
        text = "[";
        for (int i = 0; i < n; ++i) {
            text += (i ? "," : "") + random_json(rng, depth - 1);
        }
        return text + "]";
    }
    static const char* names[] = {"\"a\"", "\"b\"", "\"ab\""};
    text = "{";
    for (int i = 0; i < n; ++i) {
        // The std::string around the separator is needed because two plain character pointers
        // can't be added. Names are drawn independently, so members come in either order and a
        // name can occur twice.
        text += std::string(i ? "," : "") + names[std::uniform_int_distribution<int>(0, 2)(rng)] + ":" +
                random_json(rng, depth - 1);
    }
    return text + "}";
}

TEST(json_order, random_values_obey_the_axioms_of_a_strict_weak_order)
{
    // The seed is fixed so that a failure can be repeated.
    std::mt19937 rng(20261219);
    std::vector<const_json> values;
    std::vector<std::string> texts;
    for (int i = 0; i < 160; ++i) {
        texts.push_back(random_json(rng, 2));
        values.push_back(const_json::parse(texts.back()));
    }
    const std::size_t n = values.size();
    // Holds the answer for each ordered pair, 160 * 160 = 25600 comparisons. The triple loop below
    // visits about 4 million triples and only reads this table.
    std::vector<char> less(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            less[i * n + j] = json_less(values[i], values[j]);
        }
    }
    auto lt = [&](std::size_t i, std::size_t j) { return less[i * n + j] != 0; };
    auto incomparable = [&](std::size_t i, std::size_t j) { return !lt(i, j) && !lt(j, i); };
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_FALSE(lt(i, i)) << texts[i];
        for (std::size_t j = 0; j < n; ++j) {
            // Equivalence under the order must be the same relation as json_equal; otherwise a
            // sort-based grouping and an equality test would disagree about the same two values.
            ASSERT_EQ(incomparable(i, j), json_equal(values[i], values[j])) << texts[i] << " vs " << texts[j];
            for (std::size_t k = 0; k < n; ++k) {
                if (lt(i, j) && lt(j, k)) {
                    ASSERT_TRUE(lt(i, k)) << texts[i] << " < " << texts[j] << " < " << texts[k];
                }
                // Transitive "less" alone is not enough for a strict weak order: being equivalent
                // must carry over as well, or std::sort and std::map lose their guarantees.
                if (incomparable(i, j) && incomparable(j, k)) {
                    ASSERT_TRUE(incomparable(i, k)) << texts[i] << " ~ " << texts[j] << " ~ " << texts[k];
                }
            }
        }
    }
}

TEST(json_order, sorting_and_a_map_group_the_values_json_equal_calls_equal)
{
    std::vector<std::string> texts = {"\"a\"",
                                      "1",
                                      "true",
                                      "{\"b\": 1, \"a\": 2}",
                                      "1.0",
                                      "null",
                                      "{\"a\": 2, \"b\": 1}",
                                      "[true]",
                                      "[1]",
                                      "0",
                                      "false",
                                      "9007199254740993",
                                      "9007199254740992.0"};
    std::vector<const_json> values;
    for (const auto& t : texts) {
        values.push_back(const_json::parse(t));
    }
    // Sorts a copy, so the map below still receives the values in their input order.
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end(), json_less_functor{});
    // A neighbour may be equivalent to the one before it, as 1 and 1.0 are, so the check is "not
    // less" and not "greater".
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        EXPECT_FALSE(json_less(sorted[i], sorted[i - 1])) << i;
    }
    std::map<const_json, int, json_less_functor> groups;
    for (const auto& v : values) {
        ++groups[v];
    }
    // 1, true and 1.0 form one group; false and 0 another; the two objects a
    // third; the rest stand alone.
    EXPECT_EQ(groups.size(), texts.size() - 4);
    EXPECT_EQ(groups.at(const_json::parse("1")), 3);
    // 0.0 is not among the inputs; the lookup finds the group of 0 and false by equivalence.
    EXPECT_EQ(groups.at(const_json::parse("0.0")), 2);
    EXPECT_EQ(groups.at(const_json::parse("{\"a\": 2, \"b\": 1}")), 2);
    // 2^53 + 1 must stay alone; through doubles it would join the group of 9007199254740992.0.
    EXPECT_EQ(groups.at(const_json::parse("9007199254740993")), 1);
    for (const auto& v : values) {
        // The map keeps the first value inserted as the key of its group, so looking up true or
        // 1.0 finds the key 1, which json_equal must call equal to both.
        EXPECT_TRUE(json_equal(groups.find(v)->first, v));
    }
}

} // namespace
