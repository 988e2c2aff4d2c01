// The bytes a JSON value contributes to the key of an ORDER BY of several
// items order as the JSON order does: every pair of a table of values on
// the order's boundaries compares through its bytes as json_compare says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "query_core/json_equal.hpp"
#include "sqx/compile/combined_order_key.hpp"

namespace {

using icm::const_json;

std::string bytes_of(const const_json& value)
{
    std::string out;
    sqx::impl::append_json_order_bytes(out, value);
    return out;
}

int sign(int x)
{
    return (x > 0) - (x < 0);
}

TEST(json_order_bytes, compare_as_the_json_order_for_every_pair)
{
    const std::vector<std::string> values = {
        "null",
        "false",
        "true",
        "0",
        "1",
        "-1",
        "0.0",
        "-0.0",
        "1.0",
        "2",
        "-2.5",
        "1e300",
        "-1e300",
        "9007199254740992",
        "9007199254740993",
        "9007199254740992.0",
        "9223372036854775807",
        "9223372036854775808.0",
        "-9223372036854775808",
        "-9223372036854775808.0",
        "18446744073709551615",
        "18446744073709551616.0",
        "\"\"",
        "\"a\"",
        "\"ab\"",
        "\"abc\"",
        "\"b\"",
        "\"a\\u0000b\"",
        "\"a\\u0000\"",
        "\"\\u00e9\"",
        "[]",
        "[1]",
        "[true]",
        "[1, 2]",
        "[1.0, {\"x\": 1}]",
        "[\"a\"]",
        "[null]",
        "[[]]",
        "{}",
        "{\"a\": 1}",
        "{\"a\": 2}",
        "{\"b\": 0}",
        "{\"a\": 1, \"b\": 2}",
        "{\"b\": 2, \"a\": 1}",
        "{\"a\": 4, \"c\": 0}",
        "{\"b\": 0, \"a\": 5}",
        "{\"a\": [1]}",
        "{\"a\": true}",
        "{\"a\": 1.0}",
    };
    for (const auto& a : values) {
        for (const auto& b : values) {
            SCOPED_TRACE(a + " vs " + b);
            const auto x = const_json::parse(a);
            const auto y = const_json::parse(b);
            EXPECT_EQ(sign(bytes_of(x).compare(bytes_of(y))), sqx::impl::json_compare(x, y));
        }
    }
}

TEST(json_order_bytes, are_never_a_prefix_of_the_bytes_of_another_value)
{
    // A tie of one item leaves the next to decide only if no item's bytes
    // run on into the next item's.
    const std::vector<std::string> values = {
        "\"a\"", "\"ab\"", "[1]", "[1, 2]", "{\"a\": 1}", "{\"a\": 1, \"b\": 1}", "\"a\\u0000\"", "1", "null"};
    for (const auto& a : values) {
        for (const auto& b : values) {
            if (a == b) {
                continue;
            }
            SCOPED_TRACE(a + " vs " + b);
            const std::string x = bytes_of(const_json::parse(a));
            const std::string y = bytes_of(const_json::parse(b));
            EXPECT_FALSE(y.starts_with(x));
        }
    }
}

} // namespace
