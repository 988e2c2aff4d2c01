#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "s3_client/digest.hpp"
#include "s3_client/signing.hpp"

namespace {

using namespace s3_client;

// The example keys of the public protocol description, with its fixed clock.
const credentials example_keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRiCYEXAMPLEKEY", "", {}};
const auto example_time = std::chrono::system_clock::from_time_t(1369353600); // 2013-05-24T00:00:00Z

request_parts example(std::string method, std::string path)
{
    request_parts r;
    r.method = std::move(method);
    r.scheme = "https";
    r.host = "examplebucket.s3.amazonaws.com";
    r.path = std::move(path);
    return r;
}

std::string header(const request_parts& r, std::string_view name)
{
    for (const auto& [k, v] : r.headers) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

std::string signature_of(const request_parts& r)
{
    const auto auth = header(r, "Authorization");
    const auto at = auth.find("Signature=");
    return at == std::string::npos ? std::string() : auth.substr(at + 10);
}

// The GET example of the public protocol description: its canonical request
// hashes to the published value, and the signature is the one that value
// gives through the key derivation (worked out apart from this code).
TEST(signing, matches_the_published_get_example)
{
    auto r = example("GET", "/test.txt");
    r.headers.emplace_back("Range", "bytes=0-9");
    r.payload_hash = std::string(empty_payload_sha256);
    sign_request(r, example_keys, "us-east-1", "s3", example_time);

    const std::string lines = "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
                              std::string(empty_payload_sha256) + "\nx-amz-date:20130524T000000Z\n";
    EXPECT_EQ(sha256_hex(canonical_request(r, "host;range;x-amz-content-sha256;x-amz-date", lines)),
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(header(r, "x-amz-date"), "20130524T000000Z");
    EXPECT_NE(header(r, "Authorization")
                  .find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
    EXPECT_EQ(signature_of(r), "de8468065ababad1f867cf9386410dbf386aff50b0f86208da4b97604443b80b");
    // The secret never travels.
    EXPECT_EQ(header(r, "Authorization").find(example_keys.secret_access_key), std::string::npos);
}

TEST(signing, canonical_forms_sort_encode_and_fold)
{
    auto r = example("GET", "/b/k");
    r.query = {{"prefix", "a b/c"}, {"list-type", "2"}, {"delimiter", "/"}};
    r.headers = {{"X-Amz-Meta-Z", "  two   blanks  "}, {"Host", "h"}};
    const auto text = canonical_request(r, "host;x-amz-meta-z", "host:h\nx-amz-meta-z:two blanks\n");
    EXPECT_EQ(text, "GET\n/b/k\ndelimiter=%2F&list-type=2&prefix=a%20b%2Fc\nhost:h\nx-amz-meta-z:two blanks\n\n"
                    "host;x-amz-meta-z\nUNSIGNED-PAYLOAD");
    sign_request(r, example_keys, "us-east-1", "s3", example_time);
    EXPECT_NE(header(r, "Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-z,"),
              std::string::npos)
        << header(r, "Authorization");
    EXPECT_EQ(request_url(r), "https://examplebucket.s3.amazonaws.com/b/k?delimiter=%2F&list-type=2&prefix=a%20b%2Fc");
}

TEST(signing, session_token_is_sent_and_signed)
{
    auto r = example("GET", "/test.txt");
    auto keys = example_keys;
    keys.session_token = "token/with+chars";
    sign_request(r, keys, "us-east-1", "s3", example_time);
    EXPECT_EQ(header(r, "x-amz-security-token"), "token/with+chars");
    EXPECT_NE(header(r, "Authorization").find("x-amz-security-token"), std::string::npos);
}

TEST(signing, presigned_url_matches_the_published_example)
{
    const auto url = presign_url(example("GET", "/test.txt"), example_keys, "us-east-1", "s3", example_time, 86400);
    EXPECT_EQ(url.rfind("https://examplebucket.s3.amazonaws.com/test.txt?", 0), 0u) << url;
    // The published canonical request of this example hashes to 3bfa2928...;
    // this signature follows from it.
    EXPECT_NE(url.find("X-Amz-Signature=8a2164b8217f2245acb9dd9eb9449037ab9f6ad0019b5925d1bfb0ebc0b22859"),
              std::string::npos)
        << url;
    EXPECT_NE(url.find("X-Amz-Expires=86400"), std::string::npos);
    EXPECT_NE(url.find("X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"),
              std::string::npos);
    EXPECT_EQ(url.find(example_keys.secret_access_key), std::string::npos);
}

TEST(signing, uri_encoding_keeps_only_unreserved_bytes)
{
    struct encode_case {
        std::string text;
        bool encode_slash;
        std::string expected;
    };
    const encode_case cases[] = {
        {"a/b c", false, "a/b%20c"},
        {"a/b c", true, "a%2Fb%20c"},
        {"AZaz09-._~", true, "AZaz09-._~"},
        {"$&+,:;=?@", false, "%24%26%2B%2C%3A%3B%3D%3F%40"},
        {std::string("\xc3\xa9\x00", 3), true, "%C3%A9%00"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uri_encode(c.text, c.encode_slash), c.expected);
    }
}

TEST(digest, known_values)
{
    EXPECT_EQ(sha256_hex(""), empty_payload_sha256);
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

} // namespace
