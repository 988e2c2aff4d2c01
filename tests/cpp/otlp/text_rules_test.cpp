// The text rules of the exporters: JSON strings, secret redaction, resource
// attributes and exporter header lists.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "icm/json_wrapper/json.hpp"
#include "otlp/json_writer.hpp"
#include "otlp/redact.hpp"
#include "otlp/resource_attributes.hpp"
#include "otlp/sender.hpp"

namespace {

// Pins the text rules with tables of input and expected output, run row by row so that a failure
// names its row. Strings and numbers go through the JSON writer and, for the most part, back
// through a separate parser. Redaction works on free text and on attribute lists, where the name
// of an attribute can decide the fate of its value. Resource attributes and headers share the form
// of comma-separated name=value items but differ in trimming and decoding.
TEST(json_string, escapes_what_json_requires_and_replaces_bytes_that_are_not_utf8)
{
    struct row {
        const char* name;
        // A std::string because one row contains a zero byte, at which a plain C string would end.
        std::string in;
        std::string json;
    };
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, written EF BF BD. The
    // cut-off E2 82 therefore gives two of them, the encoded surrogate three and the value beyond
    // U+10FFFF four.
    const std::vector<row> rows = {
        {"plain", "abc", "\"abc\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named controls", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {"other controls", std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\""},
        {"two, three and four byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"truncated sequence at the end", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong encoding of '/'", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh for each row, because append_string adds to what is already there.
        std::string out;
        otlp::json::append_string(out, r.in);
        EXPECT_EQ(out, r.json);
        // An independent parser reads it back as one string.
        EXPECT_TRUE(icm::json::parse(out).is_string());
    }
}

TEST(json_numbers, integers_travel_as_decimal_strings_and_doubles_read_back_exactly)
{
    std::string out;
    // The largest 64-bit value. A JSON reader that stores numbers as doubles could not hold it
    // exactly, hence the string form.
    otlp::json::append_uint64_string(out, 18446744073709551615ull);
    EXPECT_EQ(out, "\"18446744073709551615\"");
    // 0.1 has no exact binary form, so the text needs enough digits to lead back to the same
    // double; the comparison is exact on purpose.
    for (const double d : {0.0, 2.0, 0.1, 1e300, -3.25}) {
        std::string text;
        otlp::json::append_double(text, d);
        EXPECT_EQ(icm::json::parse(text).get_double(), d) << text;
    }
}

TEST(redact_text, replaces_secrets_and_keeps_the_rest)
{
    struct row {
        const char* in;
        const char* out;
    };
    // Just the secret itself is replaced: quotes, spacing, the scheme word after Authorization and
    // the text that follows stay. The near misses matter as much: "monkey" merely ends in "key",
    // an @ after the path has begun marks no credentials, and an empty value gets no marker.
    const row rows[] = {
        {"no secret here", "no secret here"},
        {"GET /x?token=abc123&page=2", "GET /x?token=[REDACTED]&page=2"},
        {"X-Amz-Signature=deadbeef rest", "X-Amz-Signature=[REDACTED] rest"},
        {"{\"api_key\": \"k-1\", \"n\": 1}", "{\"api_key\": \"[REDACTED]\", \"n\": 1}"},
        {"password : hunter2", "password : [REDACTED]"},
        {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer [REDACTED]"},
        {"authorization=sk_live_1", "authorization=[REDACTED]"},
        {"sent bearer abc.def to", "sent bearer [REDACTED] to"},
        {"basic dXNlcjpwYXNz", "basic [REDACTED]"},
        {"open s3://AKIA:secret@bucket/key", "open s3://[REDACTED]@bucket/key"},
        {"https://host/path@v2", "https://host/path@v2"},
        {"sig=abc&se=2030", "sig=[REDACTED]&se=2030"},
        {"keyboard=fine monkey=fine", "keyboard=fine monkey=fine"},
        {"account-key=AbC== done", "account-key=[REDACTED] done"},
        {"a token without value", "a token without value"},
        {"token=", "token="},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(otlp::redact_text(r.in), r.out) << r.in;
    }
}

TEST(redact_attributes, secret_names_lose_their_values_and_other_values_are_scrubbed)
{
    // Covers both ways to lose a value. A secret name such as AccessKey costs the whole value,
    // while query has a harmless name, so its value is scrubbed as free text and keeps the rest of
    // the statement.
    otlp::attribute_list list = {{"api_token", "t-1"},
                                 {"AccessKey", "ak"},
                                 {"query", "SELECT * WHERE token = 'x' AND key=v1"},
                                 {"key", "k"},
                                 {"service.name", "morvenic"}};
    otlp::redact_attributes(list);
    const otlp::attribute_list expected = {{"api_token", "[REDACTED]"},
                                           {"AccessKey", "[REDACTED]"},
                                           {"query", "SELECT * WHERE token = '[REDACTED]' AND key=[REDACTED]"},
                                           {"key", "[REDACTED]"},
                                           {"service.name", "morvenic"}};
    EXPECT_EQ(list, expected);
}

TEST(resource_attributes, items_are_parsed_as_the_environment_variable_is_documented)
{
    struct row {
        const char* text;
        otlp::attribute_list added;
    };
    // An item is split at its first '=', so "k=v=w" has the value "v=w". Items without '=' or
    // without a name are skipped and their neighbours still count. Spaces are kept, an empty value
    // is allowed and a repeated name takes the last value.
    const std::vector<row> rows = {
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1,junk,b=2", {{"a", "1"}, {"b", "2"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"=v", {}},
        {"a=1,b", {{"a", "1"}}},
        {" a = 1 ", {{" a ", " 1 "}}},
        {"a=1,a=2", {{"a", "2"}}},
        {"a=,", {{"a", ""}}},
        {",,,", {}},
        {"", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        otlp::attribute_list list;
        otlp::add_resource_attributes(list, r.text);
        EXPECT_EQ(list, r.added);
    }
    // Entries already in the list act as defaults: a name given in the text replaces the value and
    // adds no second entry, and names not mentioned stay as they were.
    otlp::attribute_list defaults = {{"service.name", "morvenic"}, {"service.version", "4.7.4"}};
    otlp::add_resource_attributes(defaults, "service.name=billing");
    EXPECT_EQ(defaults, (otlp::attribute_list{{"service.name", "billing"}, {"service.version", "4.7.4"}}));
}

TEST(exporter_headers, the_key_replaces_every_authorization_of_the_header_list)
{
    // Unlike resource attributes, headers are trimmed and percent-decoded. The item "bad" is
    // dropped because %0A decodes to a line break, which a header value must not contain.
    const auto parsed = otlp::parse_header_list(" x-tenant = a%20b ,authorization=old,junk,=v,bad=x%0Ay,api-key=1");
    EXPECT_EQ(parsed, (http::header_map{{"x-tenant", "a b"}, {"authorization", "old"}, {"api-key", "1"}}));

    ::setenv("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=old,x-tenant=t", 1);
    // An empty key means that no key is set, so the authorization from the header list stays in
    // force.
    EXPECT_EQ(otlp::exporter_headers(""), (http::header_map{{"Authorization", "old"}, {"x-tenant", "t"}}));
    const auto with_key = otlp::exporter_headers("sk-123");
    // Still two headers: the key takes the place of the listed authorization and is not sent next
    // to it.
    ASSERT_EQ(with_key.size(), 2u);
    EXPECT_EQ(with_key.begin()->first, "Authorization");
    // Found under a lower-case name although stored as "Authorization", so lookup in the map
    // ignores case.
    EXPECT_EQ(with_key.at("authorization"), "sk-123");
    ::unsetenv("OTEL_EXPORTER_OTLP_HEADERS");
    // Checked after the variable is removed, which also keeps it from reaching later tests in the
    // same process.
    EXPECT_TRUE(otlp::exporter_headers("").empty());
}

TEST(check_document, is_the_fixed_validation_trace)
{
    // The stored document, line breaks and indentation included.
    EXPECT_EQ(otlp::check_document().size(), 244u);
    // Together with the size, this pins the layout: a compact rewrite with the same JSON content
    // would fail.
    EXPECT_NE(otlp::check_document().find('\n'), std::string_view::npos);
    const auto doc = icm::json::parse(otlp::check_document());
    const auto resource_spans = doc["resourceSpans"].at(0);
    const auto attribute = resource_spans["resource"]["attributes"].at(0);
    EXPECT_EQ(attribute["key"].get_string(), "service.name");
    EXPECT_EQ(attribute["value"]["stringValue"].get_string(), "validation-check");
    const auto scope = resource_spans["scopeSpans"].at(0);
    EXPECT_EQ(scope["scope"]["name"].get_string(), "validator");
    ASSERT_EQ(scope["spans"].size(), 1u);
    // The single span is an empty object, without ids, name or times.
    EXPECT_EQ(scope["spans"].at(0).size(), 0u);
}

} // namespace
