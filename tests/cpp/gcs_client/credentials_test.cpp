/*
 * Tests service account credentials against a loopback HTTP server in the role of the token
 * endpoint. Each key file is built with a new RSA key and a token_uri that points at that server,
 * so whole exchanges run on this machine. The tests cover sharing a token between threads,
 * renewing it, and reporting failed exchanges and unusable key files.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gcs_client/credentials.hpp"
#include "gcs_client/errors.hpp"
#include "icm/json_wrapper/json.hpp"
#include "support/loopback_http_server.hpp"

namespace {

std::string key_file(const std::string& token_uri)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, because data points into memory that the BIO owns.
    const std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return icm::json::object({{"type", "service_account"},
                              {"client_email", "sa@example.test"},
                              {"private_key", pem},
                              {"token_uri", token_uri}})
        .dump();
}

TEST(service_account, threads_share_one_cached_token_and_renew_after_a_refusal)
{
    test_support::loopback_http_server server(
        {{200, R"({"access_token":"tok","expires_in":3600,"token_type":"Bearer"})"}});
    const auto creds = gcs_client::service_account_credentials(key_file(server.url() + "/token"), "");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&creds, &wrong, t] {
            for (int i = 0; i < 50; ++i) {
                const auto a = creds->authorization();
                if (!a.ok() || a.value() != "Bearer tok") {
                    ++wrong;
                }
                // Thread 0 alone drops the token, in 5 of its 50 rounds, while the other threads
                // keep asking for it.
                if (t == 0 && i % 10 == 0) {
                    (void)creds->forget("Bearer tok");
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Far fewer exchanges than calls: the token is kept between them.
    EXPECT_LT(requests.size(), 100u);
    EXPECT_EQ(requests[0].target, "/token");
    // The form body is percent-encoded, %3A being a colon. The signed assertion differs from run
    // to run, so the search stops where it begins.
    EXPECT_NE(requests[0].body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="),
              std::string::npos);
}

TEST(service_account, refused_exchanges_are_statuses_without_secrets)
{
    struct row {
        int status;
        std::string body;
        gcs_client::status_code code;
    };
    // A 400 from the token endpoint counts as unauthenticated, not as the invalid_argument that
    // code_of_http_status gives. A 200 without a usable token is a failure too, while 503 stays
    // unavailable and so counts as transient.
    for (const auto& c :
         std::vector<row>{{400, R"({"error":"invalid_grant"})", gcs_client::status_code::unauthenticated},
                          {503, "busy", gcs_client::status_code::unavailable},
                          {200, R"({"expires_in":10})", gcs_client::status_code::unauthenticated},
                          {200, "not json", gcs_client::status_code::unauthenticated}}) {
        SCOPED_TRACE(c.status);
        test_support::loopback_http_server server({{c.status, c.body}});
        const auto text = key_file(server.url() + "/token");
        const auto a = gcs_client::service_account_credentials(text, "")->authorization();
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().code, c.code);
        // The word stands in the PEM header of the key, so finding it would mean that key text had
        // reached the message.
        EXPECT_EQ(a.error().message.find("PRIVATE"), std::string::npos);
    }
    // An unusable key file is reported by an exception at creation, before any token is asked for.
    for (const char* bad : {"{}", R"({"type":"authorized_user"})", R"({"type":"service_account"})", "[1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)gcs_client::service_account_credentials(bad, ""), gcs_client::invalid_credentials);
    }
}

} // namespace
