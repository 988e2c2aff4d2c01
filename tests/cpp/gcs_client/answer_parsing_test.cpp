/*
 * Checks how answers of the storage service turn into values: HTTP statuses into status codes, RFC
 * 3339 texts into time points, and JSON into objects and list pages. One object text is shared by
 * the JSON tests, which read it alone and embedded in a page, then cut it and change its bytes.
 * Malformed input has to come back as an empty or failed result, since an exception would fail the
 * test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcs_client/object.hpp"
#include "gcs_client/status.hpp"

namespace {

using gcs_client::status_code;

TEST(status, http_statuses_map_to_the_canonical_codes)
{
    struct row {
        int http;
        status_code code;
        bool transient;
    };
    // Whether a failure is transient is asked of the code, not of the HTTP status, so rows with
    // the same code must agree: 503 and 504 both give unavailable, 304 and 0 both give unknown.
    for (const auto& c : std::vector<row>{{200, status_code::ok, false},
                                          {206, status_code::ok, false},
                                          {304, status_code::unknown, false},
                                          {400, status_code::invalid_argument, false},
                                          {401, status_code::unauthenticated, false},
                                          {403, status_code::permission_denied, false},
                                          {404, status_code::not_found, false},
                                          {408, status_code::deadline_exceeded, true},
                                          {409, status_code::aborted, true},
                                          {412, status_code::failed_precondition, false},
                                          {416, status_code::out_of_range, false},
                                          {429, status_code::resource_exhausted, true},
                                          {500, status_code::internal, true},
                                          {501, status_code::unimplemented, false},
                                          {503, status_code::unavailable, true},
                                          {504, status_code::unavailable, true},
                                          {0, status_code::unknown, false}}) {
        SCOPED_TRACE(c.http);
        EXPECT_EQ(gcs_client::code_of_http_status(c.http), c.code);
        EXPECT_EQ(gcs_client::is_transient(c.code), c.transient);
    }
}

TEST(object_parsing, rfc_times_are_read_with_fractions_and_offsets)
{
    using namespace std::chrono;
    struct row {
        std::string text;
        // Milliseconds since the Unix epoch, or nothing where the text must be refused.
        std::optional<std::int64_t> ms;
    };
    // An offset is subtracted to reach UTC: 23:13:20+01:00 is the same instant as 22:13:20Z. A
    // time without a zone is refused, as are an empty fraction, trailing text and the years 0000
    // and 9999, although those two are well formed.
    for (const auto& c : std::vector<row>{{"2023-11-14T22:13:20Z", 1700000000000},
                                          {"2023-11-14T22:13:20.250Z", 1700000000250},
                                          {"2023-11-14T23:13:20+01:00", 1700000000000},
                                          {"2023-11-14T22:13:20", std::nullopt},
                                          {"0000-01-01T00:00:00Z", std::nullopt},
                                          {"9999-12-31T23:59:59Z", std::nullopt},
                                          {"2023-13-14T22:13:20Z", std::nullopt},
                                          {"2023-11-14T22:13:20.Z", std::nullopt},
                                          {"2023-11-14T22:13:20Zjunk", std::nullopt},
                                          {"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const auto t = gcs_client::parse_rfc3339(c.text);
        // Once both sides agree on having a value, c.ms can be dereferenced whenever t is set.
        ASSERT_EQ(t.has_value(), c.ms.has_value());
        if (t) {
            EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), *c.ms);
        }
    }
}

// Size and generation are quoted, as the service's JSON writes 64-bit integers. The mutation test
// relies on the size having two digits, so keep its limit in step when changing the text.
const std::string object_text =
    R"({"name":"ds/a","size":"12","generation":"1700000000000001","updated":"2023-11-14T22:13:20.000Z",)"
    R"("timeCreated":"2023-11-14T22:13:20.000Z","metadata":{"morvenic-write-token":"t1"}})";

TEST(object_parsing, reads_the_fields_of_an_object_resource)
{
    const auto m = gcs_client::parse_object(object_text);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->name, "ds/a");
    EXPECT_EQ(m->size, 12u);
    EXPECT_EQ(m->generation, 1700000000000001);
    EXPECT_EQ(m->metadata.at("morvenic-write-token"), "t1");
    const auto page = gcs_client::parse_list_page("{\"items\":[" + object_text +
                                                  "],\"prefixes\":[\"ds/sub/\"],\"nextPageToken\":\"n1\"}");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->prefixes, std::vector<std::string>{"ds/sub/"});
    EXPECT_EQ(page->next_page_token, "n1");
    // A page without any of its fields is a valid empty listing, not an error.
    EXPECT_TRUE(gcs_client::parse_list_page("{}").ok());
}

TEST(object_parsing, every_truncation_and_byte_mutation_is_refused_or_read_safely)
{
    const std::string page = "{\"items\":[" + object_text + "],\"prefixes\":[\"p/\"],\"nextPageToken\":\"n\"}";
    // Covers each proper prefix of the page, starting with the empty text.
    for (std::size_t n = 0; n < page.size(); ++n) {
        SCOPED_TRACE(n);
        // A cut answer is never taken for a whole one.
        EXPECT_FALSE(gcs_client::parse_list_page(page.substr(0, n)).ok());
        // The page is longer than the object, so n is clamped to one byte less than the object
        // text. The later rounds repeat that longest cut.
        EXPECT_FALSE(gcs_client::parse_object(object_text.substr(0, std::min(n, object_text.size() - 1))).ok());
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Mixes bytes that end a string or an object, a sign, a letter, a NUL and 0xFF, which
        // UTF-8 never contains.
        for (const char b : {'\0', '"', '}', '-', 'x', '\xff'}) {
            auto mutated = page;
            mutated[i] = b;
            const auto r = gcs_client::parse_list_page(mutated);
            // What still parses holds at most the one object, with a size
            // of at most two digits, as the text can.
            if (r.ok()) {
                ASSERT_LE(r->items.size(), 1u);
                for (const auto& item : r->items) {
                    // A sign put over the first digit makes the size "-2". Wrapped into an
                    // unsigned number that would be 18446744073709551614, far above this limit.
                    EXPECT_LE(item.size, 99u);
                }
            }
        }
    }
    struct row {
        std::string text;
    };
    // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit size can
    // hold. The rows without a size or a name show that these fields are required, and the last is
    // valid JSON but not an object.
    for (const auto& c : std::vector<row>{{R"({"name":"a","size":"-1","generation":"1"})"},
                                          {R"({"name":"a","size":"1","generation":"x"})"},
                                          {R"({"name":"a","size":"18446744073709551616","generation":"1"})"},
                                          {R"({"name":"a","generation":"1"})"},
                                          {R"({"size":"1","generation":"1"})"},
                                          {R"([1,2])"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(gcs_client::parse_object(c.text).ok());
    }
}

} // namespace
