/*
 * Checks the text and digest used to sign blob requests, the signed query that grants read access
 * to one blob, and the refusal of endpoints that carry credentials.
 */
#include <string>

#include <gtest/gtest.h>

#include "azure_blob/blob_sas.hpp"
#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "azure_blob/shared_key.hpp"

namespace {

TEST(shared_key, string_to_sign_orders_headers_and_query)
{
    http::header_map headers{{"Content-Length", "0"},
                             {"x-ms-version", "2021-12-02"},
                             {"X-MS-Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                             {"If-Match", "\"e\""},
                             {"Accept", "ignored"}};
    const auto text = azure_blob::shared_key_string_to_sign(
        "PUT", headers, "acct", "/acct/c/a%20b", {{"comp", "list"}, {"Prefix", "x/"}, {"include", "metadata"}});
    // A content length of 0 is signed as an empty line, and Accept is left out. Header and query
    // names are lowercased and sorted, so Prefix comes last as prefix. The account appears twice
    // because it is put before a path that already starts with it.
    EXPECT_EQ(text, "PUT\n\n\n\n\n\n\n\n\"e\"\n\n\n\n"
                    "x-ms-date:Sun, 06 Nov 1994 08:49:37 GMT\nx-ms-version:2021-12-02\n"
                    "/acct/acct/c/a%20b\ncomp:list\ninclude:metadata\nprefix:x/");
}

TEST(shared_key, hmac_matches_known_digest)
{
    // RFC 4231 test case 2.
    EXPECT_EQ(azure_blob::hmac_sha256_base64("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST(blob_sas, grants_read_on_the_one_blob_without_the_key)
{
    const std::string key = "the account key bytes";
    const auto sas = azure_blob::blob_read_sas("acct", key, "c", "a/b.bin",
                                               std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
    // 86400 seconds after the epoch is midnight on 2 January 1970. rfind from position 0 can match
    // only at the start, so this is a prefix test.
    EXPECT_EQ(sas.rfind("sv=2021-12-02&sr=b&sp=r&se=1970-01-02T00%3A00%3A00Z&sig=", 0), 0u) << sas;
    EXPECT_EQ(sas.find(key), std::string::npos);
}

TEST(client, refuses_endpoints_that_carry_credentials_without_echoing_them)
{
    // The secret sits in the user info, in the query and in the path of an unsupported scheme, so
    // a message that quoted any of these parts would fail.
    for (const std::string endpoint :
         {"http://user:secretpw@h/acct", "http://h/acct?sig=secretpw", "ftp://h/secretpw"}) {
        azure_blob::connection c;
        c.endpoint = endpoint;
        try {
            azure_blob::client client(c);
            ADD_FAILURE() << "accepted";
        } catch (const azure_blob::invalid_connection& e) {
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
        }
    }
}

} // namespace
