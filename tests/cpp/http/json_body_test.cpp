/*
 * Checks the parsing of response bodies as JSON: which texts are accepted, and which of two
 * exceptions reports a failure. An absent body and a malformed one raise different types, and both
 * can be caught as http::exception. Accepted values are compared through their compact dump, so
 * whitespace does not matter.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/exceptions.hpp"
#include "http/json_body.hpp"

namespace {

// For depth 2 this is [[]]. The tests use it on both sides of the nesting limit: 32 levels parse,
// 33 are refused.
std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(json_body, parses_any_json_value)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a": [1, 2]})", R"({"a":[1,2]})"},
        {"42", "42"},
        {R"("text")", R"("text")"},
        {"true", "true"},
        {"null", "null"},
        {nested(32), nested(32)},
    };
    for (const auto& [body, compact] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(http::json_from_body(body).dump(), compact);
    }
}

TEST(json_body, tells_a_missing_body_from_a_malformed_one)
{
    try {
        http::json_from_body(std::nullopt);
        ADD_FAILURE() << "an absent body parsed";
    } catch (const http::body_is_missing& e) {
        EXPECT_STREQ(e.what(), "The response has no body.");
    }
    // Present but empty, too deep, commented, trailing comma, bad UTF-8,
    // non-finite literals, trailing text.
    const std::vector<std::string> malformed = {
        "", nested(33), "[1] // note", "[1,]", "\"\xff\"", "NaN", "Infinity", "{} x", "{",
    };
    // An empty string counts as malformed, not as missing; only nullopt means that there was no
    // body.
    for (const auto& body : malformed) {
        SCOPED_TRACE(body);
        try {
            http::json_from_body(body);
            ADD_FAILURE() << "parsed";
        } catch (const http::body_is_not_json& e) {
            EXPECT_STREQ(e.what(), "The body of the response is not valid json.");
        }
    }
}

TEST(json_body, both_errors_are_http_errors)
{
    EXPECT_THROW(http::json_from_body(std::nullopt), http::exception);
    EXPECT_THROW(http::json_from_body(std::string("x")), http::exception);
    http::response r;
    r.body = "[3]";
    EXPECT_EQ(http::parse_json_body(r).dump(), "[3]");
}

} // namespace
