#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3_client/error.hpp"
#include "s3_client/xml_replies.hpp"

namespace {

using namespace s3_client;

const std::string listing =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>r/</Prefix>)"
    R"(<IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>)"
    R"(<Contents><Key>r/a&amp;b</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>)"
    R"(<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size></Contents>)"
    R"(<Contents><Key>r/c</Key><LastModified>2024-02-29T00:00:00Z</LastModified><ETag>"x"</ETag><Size>0</Size></Contents>)"
    R"(<CommonPrefixes><Prefix>r/d/</Prefix></CommonPrefixes></ListBucketResult>)";

const std::string delete_result =
    R"(<?xml version="1.0" encoding="UTF-8"?><DeleteResult><Deleted><Key>k1</Key></Deleted>)"
    R"(<Error><Key>k2</Key><Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>)";

const std::string error_body =
    R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchKey</Code><Message>gone</Message>)"
    R"(<RequestId>R1</RequestId></Error>)";

const std::string sts_body =
    R"(<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AKID</AccessKeyId>)"
    R"(<SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>)"
    R"(<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>)";

const std::string location_body = R"(<LocationConstraint>eu-west-1</LocationConstraint>)";

TEST(replies, listing_page_is_read)
{
    const auto page = parse_list_page(listing);
    EXPECT_TRUE(page.is_truncated);
    EXPECT_EQ(page.next_continuation_token, "tok+/=");
    ASSERT_EQ(page.contents.size(), 2u);
    EXPECT_EQ(page.contents[0].key, "r/a&b");
    EXPECT_EQ(page.contents[0].size, 434234);
    EXPECT_EQ(page.contents[0].etag, "\"fba9dede5f27731c9771645a39863328\"");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(page.contents[0].last_modified), 1255369830);
    EXPECT_EQ(page.contents[1].size, 0);
    EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"r/d/"});
}

TEST(replies, other_documents_are_read)
{
    EXPECT_EQ(parse_delete_errors(delete_result), std::vector<std::string>{"k2"});
    const auto e = parse_error_document(error_body);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, "NoSuchKey");
    EXPECT_EQ(e->request_id, "R1");
    const auto c = parse_sts_credentials(sts_body);
    EXPECT_EQ(c.access_key_id, "AKID");
    EXPECT_TRUE(c.expiration.has_value());
    EXPECT_EQ(parse_bucket_location(location_body), "eu-west-1");
    EXPECT_EQ(parse_bucket_location("<LocationConstraint/>"), "");
}

TEST(replies, listing_entries_without_valid_fields_are_refused)
{
    const std::string head = R"(<ListBucketResult><IsTruncated>false</IsTruncated><Contents>)";
    const char* bad_entries[] = {
        "<LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>1</Size>",              // no key
        "<Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>-1</Size>", // negative size
        "<Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>1x</Size>", // trailing text
        "<Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>",                // no size
        "<Key>k</Key><LastModified>yesterday</LastModified><Size>1</Size>",                 // bad time
        "<Key>k</Key><LastModified>2009-13-12T17:50:30Z</LastModified><Size>1</Size>",      // month 13
        "<Key>k</Key><LastModified>2009-10-12T17:50:30Z</LastModified><Size>99999999999999999999</Size>",
    };
    for (const char* entry : bad_entries) {
        SCOPED_TRACE(entry);
        EXPECT_THROW(parse_list_page(head + entry + "</Contents></ListBucketResult>"), malformed_reply);
    }
    EXPECT_THROW(parse_list_page("<Error><Code>x</Code></Error>"), malformed_reply);
    EXPECT_THROW(parse_list_page(""), malformed_reply);
}

// Every prefix of every document, and every document with one byte
// replaced, is either read or refused with `malformed_reply`; nothing reads
// past the bytes it was given.
TEST(replies, truncated_and_mutated_bodies_are_read_or_refused)
{
    struct document {
        const char* name;
        const std::string* body;
        void (*parse)(std::string_view);
    };
    const document documents[] = {
        {"listing", &listing, [](std::string_view b) { (void)parse_list_page(b); }},
        {"delete", &delete_result, [](std::string_view b) { (void)parse_delete_errors(b); }},
        {"error", &error_body, [](std::string_view b) { (void)parse_error_document(b); }},
        {"sts", &sts_body, [](std::string_view b) { (void)parse_sts_credentials(b); }},
        {"location", &location_body, [](std::string_view b) { (void)parse_bucket_location(b); }},
    };
    const char replacements[] = {'\0', '<', '>', '&', '"', '\xff', ' '};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.name);
        for (std::size_t n = 0; n <= d.body->size(); ++n) {
            // A copy of exactly n bytes, so a read past the end is caught.
            const std::string cut = d.body->substr(0, n);
            try {
                d.parse(std::string_view(cut.data(), cut.size()));
            } catch (const malformed_reply&) {
            }
        }
        for (std::size_t i = 0; i < d.body->size(); ++i) {
            for (const char r : replacements) {
                std::string changed = *d.body;
                changed[i] = r;
                try {
                    d.parse(changed);
                } catch (const malformed_reply&) {
                }
            }
        }
    }
}

TEST(replies, errors_from_answers)
{
    struct answer_case {
        int status;
        std::string body;
        errors type;
        retry_kind retryable;
        std::string code;
    };
    const answer_case cases[] = {
        {404, "", errors::resource_not_found, retry_kind::not_retryable, ""},
        {403, "", errors::access_denied, retry_kind::not_retryable, ""},
        {404, error_body, errors::no_such_key, retry_kind::not_retryable, "NoSuchKey"},
        {503, "<Error><Code>SlowDown</Code></Error>", errors::slow_down, retry_kind::throttling, "SlowDown"},
        {500, "<Error><Code>InternalError</Code></Error>", errors::internal_failure, retry_kind::retryable,
         "InternalError"},
        {400, "<Error><Code>ExpiredToken</Code></Error>", errors::unknown, retry_kind::not_retryable, "ExpiredToken"},
        {412, "<Error><Code>PreconditionFailed</Code></Error>", errors::unknown, retry_kind::not_retryable,
         "PreconditionFailed"},
        {503, "not xml", errors::service_unavailable, retry_kind::retryable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.body);
        const auto e = error_from_reply(c.status, c.body, "hdr-id");
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.exception_name, c.code);
        EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(error_from_reply(404, "", "hdr-id").request_id, "hdr-id");
    EXPECT_EQ(error_from_reply(404, error_body, "hdr-id").request_id, "R1");
    EXPECT_EQ(network_error("refused").type, errors::network_connection);
}

TEST(replies, delete_request_body_escapes_keys)
{
    const auto body = delete_objects_body({"a&b", "<c>"});
    EXPECT_NE(body.find("<Key>a&amp;b</Key>"), std::string::npos) << body;
    EXPECT_NE(body.find("<Key>&lt;c&gt;</Key>"), std::string::npos) << body;
    EXPECT_NE(body.find("<Quiet>true</Quiet>"), std::string::npos);
}

TEST(replies, timestamps)
{
    struct time_case {
        const char* text;
        bool http;
        std::int64_t expected; // -1: refused
    };
    const time_case cases[] = {
        {"2009-10-12T17:50:30.000Z", false, 1255369830},
        {"2009-10-12T17:50:30Z", false, 1255369830},
        {"2009-10-12", false, -1},
        {"20091012T175030Z", false, -1},
        {"Mon, 12 Oct 2009 17:50:30 GMT", true, 1255369830},
        {"Mon, 12 Foo 2009 17:50:30 GMT", true, -1},
        {"Mon, 12", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = c.http ? parse_http_date(c.text) : parse_iso8601(c.text);
        if (c.expected < 0) {
            EXPECT_FALSE(t.has_value());
        } else {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), c.expected);
        }
    }
}

} // namespace
