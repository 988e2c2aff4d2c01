/*
 * Checks the equality of two parsed JSON values with tables of text pairs and the answer expected
 * for each. Every pair is parsed into two separate documents and compared in both directions, so a
 * table needs just one order of a pair. The tables cover numbers, booleans at the top level and
 * inside containers, objects and arrays, and a last test builds objects of 200 members in code.
 */
#include "icm/json_wrapper/json_equal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace {

rapidjson::Document parsed(const std::string& text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a document. A text that does not parse marks the test as failed, but the
    // comparison still runs.
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

struct equality_case {
    std::string a;
    std::string b;
    bool equal;
};

void expect_cases(const std::vector<equality_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const auto a = parsed(c.a);
        const auto b = parsed(c.b);
        EXPECT_EQ(icm::json_equal(a, b), c.equal);
        // Equality does not depend on the side a value is on.
        EXPECT_EQ(icm::json_equal(b, a), c.equal);
    }
}

TEST(json_equal, numbers_compare_by_value_whatever_their_stored_form)
{
    // The comparison is exact and does not go through double: 1.8446744073709552e19 is read as
    // 2^64, one more than 18446744073709551615, though converting that integer to double would
    // give the same number.
    expect_cases({
        {"1", "1", true},
        {"1", "1.0", true},
        {"-1", "-1.0", true},
        {"0", "-0.0", true},
        {"2.5", "2.5", true},
        {"2.5", "2.50000001", false},
        {"1", "2", false},
        {"4294967295", "4294967295.0", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"18446744073709551615", "1.8446744073709552e19", false},
        // A negative signed value and a large unsigned one share their bits.
        {"-1", "18446744073709551615", false},
        {"-9223372036854775808", "9223372036854775808", false},
        // 2^53 + 1 has no double; the nearest double is 2^53.
        {"9007199254740993", "9007199254740992.0", false},
        {"9007199254740992", "9007199254740992.0", true},
        {"9223372036854775808", "9223372036854775808.0", true},
        {"1", "\"1\"", false},
        {"0", "null", false},
    });
}

TEST(json_equal, a_boolean_equals_one_or_zero_at_the_top_level)
{
    // The number is compared in full width: 4294967297 is 2^32 + 1, whose low 32 bits alone would
    // be 1 and match true.
    expect_cases({
        {"true", "1", true},
        {"true", "1.0", true},
        {"true", "4294967297", false},
        {"true", "2", false},
        {"true", "0", false},
        {"false", "0", true},
        {"false", "0.0", true},
        {"false", "-0.0", true},
        {"false", "1", false},
        {"true", "true", true},
        {"true", "false", false},
        {"true", "\"true\"", false},
        {"true", "{}", false},
        {"false", "null", false},
        {"true", "[1]", false},
    });
}

TEST(json_equal, inside_arrays_and_objects_booleans_are_not_numbers)
{
    // The top level differs: there true equals 1, but as a member or an element it does not.
    expect_cases({
        {R"({"a": true})", R"({"a": 1})", false},
        {"[true]", "[1]", false},
        {R"({"a": true})", R"({"a": true})", true},
    });
}

TEST(json_equal, objects_match_members_by_name_in_any_order)
{
    // Names are compared with their length. The escape puts a zero character inside the name, so
    // it has three characters, and a comparison that stops at the zero would take it for "a".
    expect_cases({
        {"{}", "{}", true},
        {R"({"a": 1, "b": "x"})", R"({"b": "x", "a": 1})", true},
        {R"({"a": 1, "b": "x"})", R"({"a": 1.0, "b": "x"})", true},
        {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
        {R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})", false},
        {R"({"a": {"x": [1, {"y": null}]}})", R"({"a": {"x": [1, {"y": null}]}})", true},
        {R"({"a": {"x": [1, {"y": null}]}})", R"({"a": {"x": [1, {"y": 0}]}})", false},
        {R"({"": 1})", R"({"": 1})", true},
        {R"({"a\u0000b": 1})", R"({"a": 1})", false},
        {"{}", "[]", false},
    });
}

TEST(json_equal, arrays_compare_element_by_element_in_order)
{
    // Numbers inside arrays still compare by value, so 1 matches 1.0, but an array that is only
    // the start of a longer one is not equal to it.
    expect_cases({
        {"[]", "[]", true},
        {"[1, 2, 3]", "[1, 2, 3]", true},
        {"[1, 2, 3]", "[1.0, 2, 3.0]", true},
        {"[1, 2, 3]", "[3, 2, 1]", false},
        {"[1, 2]", "[1, 2, 3]", false},
        {"[[1], [2, [3]]]", "[[1], [2, [3]]]", true},
        {"[\"a\"]", "[\"b\"]", false},
    });
}

// Objects larger than the linear-search limit take the indexed path.
TEST(json_equal, large_objects_match_members_in_any_order)
{
    std::string forward = "{";
    std::string backward = "{";
    std::string changed = "{";
    constexpr int members = 200;
    for (int i = 0; i < members; ++i) {
        // Counts down from 199 to 0, so backward holds the same members as forward in reverse
        // order.
        const int j = members - 1 - i;
        forward += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
        backward += (i ? "," : "") + std::string("\"k") + std::to_string(j) + "\":" + std::to_string(j);
        // Only k150 differs, with -1 in place of 150. Names and member count still agree, so the
        // difference shows only when the values are compared.
        changed += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i == 150 ? -1 : i);
    }
    forward += "}";
    backward += "}";
    changed += "}";
    expect_cases({{forward, backward, true}, {forward, changed, false}});
}

} // namespace
