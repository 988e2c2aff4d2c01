// Azure storage without key, SAS or endpoint: requests carry an access token
// of the environment's identity, fetched from stand-ins of the token
// services, to a stand-in of the blob service.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/cloud/azure_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;

constexpr const char* identity_variables[] = {
    "MSI_ENDPOINT",
    "MSI_SECRET",
    "AZURE_CLIENT_ID",
    "AZURE_TENANT_ID",
    "AZURE_CLIENT_SECRET",
    "AZURE_CLIENT_CERTIFICATE_PATH",
    "AZURE_FEDERATED_TOKEN_FILE",
    "AZURE_USERNAME",
    "AZURE_PASSWORD",
    "DEFAULT_IDENTITY_CLIENT_ID",
};

// Every identity variable cleared, the token services and the blob service
// on loopback stand-ins, and `given` set.
class identity_environment {
public:
    identity_environment(const std::string& tokens, const std::string& blobs,
                         const std::vector<std::pair<std::string, std::string>>& given)
    {
        for (const char* name : identity_variables) {
            set_.push_back(std::make_unique<scoped_env>(name, std::nullopt));
        }
        set_.push_back(std::make_unique<scoped_env>("MORVENIC_TEST_AZURE_AUTHORITY_HOST", tokens));
        set_.push_back(std::make_unique<scoped_env>("MORVENIC_TEST_AZURE_IMDS_ENDPOINT", tokens + "/imds"));
        set_.push_back(std::make_unique<scoped_env>("MORVENIC_TEST_AZURE_BLOB_ENDPOINT", blobs));
        for (const auto& [name, value] : given) {
            set_.push_back(std::make_unique<scoped_env>(name, value));
        }
    }

private:
    std::vector<std::unique_ptr<scoped_env>> set_;
};

test_support::scripted_response blob_answer()
{
    return {
        200,
        "payload",
        {{"ETag", "\"0x8D\""}, {"Last-Modified", "Tue, 29 Dec 2026 10:00:00 GMT"}, {"x-ms-blob-type", "BlockBlob"}}};
}

std::string authority_answer(const std::string& token)
{
    return R"({"token_type":"Bearer","expires_in":3599,"access_token":")" + token + R"("})";
}

std::string managed_answer(const std::string& token)
{
    return R"({"access_token":")" + token + R"(","expires_on":"4102444800"})";
}

TEST(azure_identity_storage, each_identity_of_the_environment_authenticates_the_blob_requests)
{
    test_support::temp_dir dir;
    const auto token_file = (dir.path() / "federated").string();
    std::ofstream(token_file) << "federated-assertion";
    const auto secret = std::string("client-s3cret");
    struct row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string token_answer;
        std::string token_method;
        // The start of the token request's target.
        std::string token_target;
        // A text the token request's body holds.
        std::string token_body_part;
    };
    const std::vector<row> table = {
        {"workload identity",
         {{"AZURE_CLIENT_ID", "app-1"}, {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_FEDERATED_TOKEN_FILE", token_file}},
         authority_answer("wi-tok"),
         "POST",
         "/tenant-1/oauth2/v2.0/token",
         "client_assertion=federated-assertion"},
        {"environment application",
         {{"AZURE_CLIENT_ID", "app-2"}, {"AZURE_TENANT_ID", "tenant-2"}, {"AZURE_CLIENT_SECRET", secret}},
         authority_answer("app-tok"),
         "POST",
         "/tenant-2/oauth2/v2.0/token",
         "scope=https%3A%2F%2Fstorage.azure.com%2F.default"},
        {"user-assigned managed identity (metadata service)",
         {{"MSI_SECRET", ""}, {"DEFAULT_IDENTITY_CLIENT_ID", "id-7"}},
         managed_answer("user-tok"),
         "GET",
         "/imds?api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com&client_id=id-7",
         ""},
        {"system-assigned managed identity (Cloud Shell)",
         {{"MSI_ENDPOINT", "@tokens/msi"}},
         managed_answer("mi-tok"),
         "POST",
         "/msi",
         "resource=https%3A%2F%2Fstorage.azure.com"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        loopback_http_server tokens({{200, t.token_answer}});
        loopback_http_server blobs({blob_answer()});
        auto env = t.env;
        for (auto& [name, value] : env) {
            if (value.rfind("@tokens", 0) == 0) {
                value = tokens.url() + value.substr(7);
            }
        }
        identity_environment scope(tokens.url(), blobs.url(), env);

        const auto reader = storage::make_azure_reader("acct/cont/root", {}, {});
        // No token is asked for before the first request.
        EXPECT_TRUE(tokens.requests().empty());
        EXPECT_EQ(test_support::await(reader->get("dir/x.bin", {0, 0}, {})).as_string_view(), "payload");
        EXPECT_EQ(test_support::await(reader->get("dir/y.bin", {0, 0}, {})).as_string_view(), "payload");

        const auto asked = tokens.requests();
        // The token is kept for the next request.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].method, t.token_method);
        EXPECT_EQ(asked[0].target, t.token_target);
        EXPECT_NE(asked[0].body.find(t.token_body_part), std::string::npos) << asked[0].body;
        const auto sent = blobs.requests();
        ASSERT_EQ(sent.size(), 2u);
        const auto token = t.token_answer.substr(t.token_answer.find("access_token\":\"") + 15);
        for (const auto& r : sent) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.header("Authorization"), "Bearer " + token.substr(0, token.find('"')));
        }
        EXPECT_EQ(sent[0].target, "/acct/cont/root/dir/x.bin");
        EXPECT_EQ(sent[1].target, "/acct/cont/root/dir/y.bin");
        // No secret, assertion or token reaches the blob service's query.
        for (const auto& r : sent) {
            EXPECT_EQ(r.target.find(secret), std::string::npos);
            EXPECT_EQ(r.target.find('?'), std::string::npos);
        }
    }
}

TEST(azure_identity_storage, an_identity_that_gives_no_token_fails_the_operation_and_sends_nothing)
{
    loopback_http_server tokens({{400, R"({"error":"invalid_client","error_description":"bad secret"})"}});
    loopback_http_server blobs({blob_answer()});
    identity_environment scope(tokens.url(), blobs.url(),
                               {{"AZURE_CLIENT_ID", "app"},
                                {"AZURE_TENANT_ID", "tenant"},
                                {"AZURE_CLIENT_SECRET", "client-s3cret"},
                                {"MSI_ENDPOINT", tokens.url() + "/msi"}});
    const auto reader = storage::make_azure_reader("acct/cont", {}, {});
    const auto text = test_support::failure_text<base::exception>(reader->get("x.bin", {0, 0}, {}));
    EXPECT_EQ(text.find("client-s3cret"), std::string::npos) << text;
    EXPECT_TRUE(blobs.requests().empty());
    // The application and both managed identities were asked, in order.
    const auto asked = tokens.requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].target, "/tenant/oauth2/v2.0/token");
    EXPECT_EQ(asked[1].target, "/msi");
}

TEST(azure_identity_storage, concurrent_operations_share_the_token_and_all_carry_it)
{
    loopback_http_server tokens({{200, managed_answer("shared-tok")}});
    loopback_http_server blobs({blob_answer()});
    identity_environment scope(tokens.url(), blobs.url(), {{"MSI_ENDPOINT", tokens.url() + "/msi"}});
    const auto reader = storage::make_azure_reader("acct/cont", {}, {});
    std::vector<std::thread> threads;
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto got = test_support::await(reader->get("x" + std::to_string(t) + ".bin", {0, 0}, {}));
                wrong[t] += got.as_string_view() != "payload";
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(6, 0));
    const auto sent = blobs.requests();
    EXPECT_EQ(sent.size(), 60u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("Authorization"), "Bearer shared-tok");
    }
    // Requests that found no token may each have fetched one; the rest use it.
    EXPECT_GE(tokens.requests().size(), 1u);
    EXPECT_LE(tokens.requests().size(), 6u);
}

TEST(azure_identity_storage, the_blob_stand_in_must_be_on_loopback)
{
    loopback_http_server tokens;
    identity_environment scope(tokens.url(), "https://acct.blob.core.windows.net.evil.example",
                               {{"MSI_ENDPOINT", tokens.url() + "/msi"}});
    EXPECT_EQ(test_support::thrown_text<storage::exception>([] { (void)storage::make_azure_reader("acct/c", {}, {}); }),
              "MORVENIC_TEST_AZURE_BLOB_ENDPOINT must be an http(s) URL of a loopback host.");
}

} // namespace
