#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/aws_auth_provider.hpp"
#include "backend/azure_auth_provider.hpp"
#include "backend/azure_credential.hpp"
#include "backend/errors.hpp"
#include "backend/gcp_auth_provider.hpp"
#include "base/base64.hpp"
#include "icm/json_wrapper/json.hpp"
#include "s3_client/credential_sources.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;
using clock_type = std::chrono::system_clock;

bool has(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// A clock the test moves.
struct manual_clock {
    std::shared_ptr<std::atomic<clock_type::rep>> ticks =
        std::make_shared<std::atomic<clock_type::rep>>(clock_type::now().time_since_epoch().count());
    backend::wall_clock function() const
    {
        return [t = ticks] { return clock_type::time_point(clock_type::duration(t->load())); };
    }
    void advance(std::chrono::seconds s) const
    {
        ticks->fetch_add(std::chrono::duration_cast<clock_type::duration>(s).count());
    }
};

// Answers tokens "t1", "t2", ... or throws `failure` while it is set.
class counting_credential final : public azure_identity::token_credential {
public:
    azure_identity::access_token get_token(std::string_view scope) override
    {
        scopes.push_back(std::string(scope));
        if (failure) {
            throw azure_identity::authentication_error(*failure);
        }
        return {"t" + std::to_string(scopes.size()), clock_type::now() + std::chrono::hours(1)};
    }
    std::string_view name() const noexcept override { return "counting"; }

    std::vector<std::string> scopes;
    std::optional<std::string> failure;
};

TEST(backend_azure_provider, a_token_is_kept_for_3000_seconds_and_a_failure_is_not_kept)
{
    const auto credential = std::make_shared<counting_credential>();
    manual_clock clock;
    backend::azure_auth_provider provider(credential, clock.function());
    EXPECT_EQ(provider.credential("ignored"), "t1");
    clock.advance(std::chrono::seconds(2999));
    EXPECT_EQ(provider.credential(""), "t1");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(provider.credential(""), "t2");
    EXPECT_EQ(credential->scopes, (std::vector<std::string>(2, "https://management.azure.com/.default")));

    clock.advance(std::chrono::seconds(3000));
    credential->failure = "no identity here";
    EXPECT_EQ(test_support::thrown_text<backend::cloud_authentication_error>([&] { (void)provider.credential(""); }),
              "Failed to authenticate with Azure. Please check your credentials.\nno identity here");
    credential->failure.reset();
    EXPECT_EQ(provider.credential(""), "t4");
}

TEST(backend_azure_provider, the_bearer_comes_from_the_authority_and_its_refusal_hides_the_secret)
{
    loopback_http_server authority({{200, R"({"access_token":"azure-bearer","expires_in":3600})"},
                                    {401, R"({"error":"invalid_client","error_description":"secret sec-XYZ wrong"})"}});
    scoped_env host("MORVENIC_TEST_AZURE_AUTHORITY_HOST", authority.url());
    scoped_env id("AZURE_CLIENT_ID", "app");
    scoped_env tenant("AZURE_TENANT_ID", "ten");
    scoped_env secret("AZURE_CLIENT_SECRET", "sec-XYZ");
    manual_clock clock;
    backend::azure_auth_provider provider(backend::make_azure_credential(), clock.function());
    EXPECT_EQ(provider.credential(""), "azure-bearer");
    clock.advance(std::chrono::seconds(3000));
    const auto text =
        test_support::thrown_text<backend::cloud_authentication_error>([&] { (void)provider.credential(""); });
    EXPECT_TRUE(text.starts_with("Failed to authenticate with Azure. Please check your credentials.\n")) << text;
    EXPECT_TRUE(has(text, "HTTP 401")) << text;
    EXPECT_FALSE(has(text, "sec-XYZ")) << text;
}

// An "authorized_user" file of the Google tools whose token URI is the
// stand-in.
std::string authorized_user_file(const test_support::temp_dir& dir, const std::string& token_uri)
{
    const auto file = (dir.path() / "adc.json").string();
    std::ofstream(file) << R"({"type":"authorized_user","client_id":"cid","client_secret":"g-secret-1",)"
                        << R"("refresh_token":"g-refresh-2","token_uri":")" << token_uri << R"("})";
    return file;
}

TEST(backend_gcp_provider, the_bearer_comes_from_the_default_credentials)
{
    loopback_http_server google({{200, R"({"access_token":"gcp-bearer","expires_in":3600})"}});
    test_support::temp_dir dir;
    scoped_env adc("GOOGLE_APPLICATION_CREDENTIALS", authorized_user_file(dir, google.url() + "/token"));
    backend::gcp_auth_provider provider;
    EXPECT_EQ(provider.credential("ignored"), "gcp-bearer");
    EXPECT_EQ(provider.credential(""), "gcp-bearer");
    const auto seen = google.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/token");
    EXPECT_TRUE(has(seen[0].body, "refresh_token=g-refresh-2")) << seen[0].body;
}

TEST(backend_gcp_provider, a_failed_fetch_is_reported_without_secrets_and_fetched_again)
{
    loopback_http_server google(
        {{400, R"({"error":"invalid_grant"})"}, {200, R"({"access_token":"gcp-bearer","expires_in":3600})"}});
    test_support::temp_dir dir;
    scoped_env adc("GOOGLE_APPLICATION_CREDENTIALS", authorized_user_file(dir, google.url() + "/token"));
    manual_clock clock;
    backend::gcp_auth_provider provider(
        [] { return gcs_client::google_default_credentials("", gcs_client::cloud_platform_scope); }, clock.function());
    const auto text =
        test_support::thrown_text<backend::cloud_authentication_error>([&] { (void)provider.credential(""); });
    EXPECT_TRUE(text.starts_with("Failed to authenticate with GCP")) << text;
    EXPECT_TRUE(has(text, "invalid_grant")) << text;
    EXPECT_FALSE(has(text, "g-secret-1")) << text;
    EXPECT_FALSE(has(text, "g-refresh-2")) << text;
    // Within the same second: the failure was not kept.
    EXPECT_EQ(provider.credential(""), "gcp-bearer");
    EXPECT_EQ(google.requests().size(), 2u);
}

TEST(backend_gcp_provider, missing_default_credentials_fail_at_the_request_not_at_construction)
{
    test_support::temp_dir dir;
    scoped_env adc("GOOGLE_APPLICATION_CREDENTIALS", (dir.path() / "absent.json").string());
    scoped_env home("HOME", dir.path().string());
    backend::gcp_auth_provider provider;
    const auto text =
        test_support::thrown_text<backend::cloud_authentication_error>([&] { (void)provider.credential(""); });
    EXPECT_TRUE(text.starts_with("Failed to authenticate with GCP. An unexpected error occurred.\n")) << text;
}

icm::json decoded_proof(const std::string& credential)
{
    return icm::json::parse(base::base64_decode(credential));
}

std::vector<std::pair<std::string, std::string>> listed_headers(const icm::json& proof)
{
    std::vector<std::pair<std::string, std::string>> out;
    const auto headers = proof["headers"];
    for (std::size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers.at(i).keys(), (std::vector<std::string>{"key", "value"}));
        out.emplace_back(headers.at(i)["key"].get_string(), headers.at(i)["value"].get_string());
    }
    return out;
}

TEST(backend_aws_provider, the_proof_is_a_signed_caller_identity_request_for_the_platform)
{
    const s3_client::credentials keys{"AKIDEXAMPLE", "aws-secret-key", "session-tok", std::nullopt};
    manual_clock clock;
    backend::aws_auth_provider provider(std::make_shared<s3_client::static_credentials>(keys), "eu-west-2",
                                        clock.function());
    const auto first = provider.credential("ignored");
    const auto proof = decoded_proof(first);
    EXPECT_EQ(proof.keys(), (std::vector<std::string>{"url", "method", "headers"}));
    EXPECT_EQ(proof["url"].get_string(),
              "https://sts.eu-west-2.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(proof["method"].get_string(), "POST");

    const auto headers = listed_headers(proof);
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : headers) {
        names.push_back(name);
        values[name] = value;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "host", "x-amz-content-sha256", "x-amz-date",
                                               "x-amz-security-token", "x-tallowmere-org"}));
    EXPECT_EQ(values["host"], "sts.amazonaws.com");
    EXPECT_EQ(values["x-tallowmere-org"].size(), 8u);
    EXPECT_EQ(values["x-amz-security-token"], "session-tok");
    const auto date = values["x-amz-date"].substr(0, 8);
    EXPECT_TRUE(values["authorization"].starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + date +
                                                    "/us-east-1/sts/aws4_request, SignedHeaders="))
        << values["authorization"];
    for (const auto* signed_name : {"host", "x-amz-date", "x-tallowmere-org", "x-amz-security-token"}) {
        EXPECT_TRUE(has(values["authorization"], signed_name)) << signed_name;
    }
    EXPECT_FALSE(has(proof.dump(), "aws-secret-key"));

    // A later signing date gives another proof.
    clock.advance(std::chrono::seconds(1));
    EXPECT_NE(provider.credential(""), first);
}

TEST(backend_aws_provider, without_credentials_the_request_is_listed_unsigned)
{
    manual_clock clock;
    backend::aws_auth_provider provider(std::make_shared<s3_client::static_credentials>(s3_client::credentials{}),
                                        "us-west-1", clock.function());
    const auto headers = listed_headers(decoded_proof(provider.credential("")));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].first, "host");
    EXPECT_EQ(headers[1].first, "x-tallowmere-org");
}

TEST(backend_aws_provider, the_region_comes_from_the_environment_and_cannot_name_another_host)
{
    test_support::temp_dir dir;
    scoped_env config("AWS_CONFIG_FILE", (dir.path() / "config").string());
    scoped_env creds("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").string());
    scoped_env profile("AWS_PROFILE", "work");
    std::ofstream((dir.path() / "config").string()) << "[profile work]\nregion = ap-south-1\n";
    {
        scoped_env region("AWS_REGION", std::nullopt);
        scoped_env default_region("AWS_DEFAULT_REGION", std::nullopt);
        EXPECT_EQ(backend::default_aws_region(), "ap-south-1");
    }
    {
        scoped_env region("AWS_REGION", std::nullopt);
        scoped_env default_region("AWS_DEFAULT_REGION", "ca-central-1");
        EXPECT_EQ(backend::default_aws_region(), "ca-central-1");
    }
    {
        scoped_env region("AWS_REGION", "eu-north-1");
        scoped_env default_region("AWS_DEFAULT_REGION", "ca-central-1");
        EXPECT_EQ(backend::default_aws_region(), "eu-north-1");
    }
    for (const std::string bad : {"evil.example/x", "a.b", "", "EU-WEST-1"}) {
        SCOPED_TRACE(bad);
        backend::aws_auth_provider provider(std::make_shared<s3_client::static_credentials>(s3_client::credentials{}),
                                            bad, [] { return clock_type::now(); });
        EXPECT_THROW((void)provider.credential(""), backend::cloud_authentication_error);
    }
}

// Requests are built on many threads at once through one client's
// provider.
TEST(backend_azure_provider, concurrent_requests_share_one_cached_token)
{
    class slow_credential final : public azure_identity::token_credential {
    public:
        azure_identity::access_token get_token(std::string_view) override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return {"tok-" + std::to_string(++fetches), clock_type::now()};
        }
        std::string_view name() const noexcept override { return "slow"; }
        std::atomic<int> fetches{0};
    };
    const auto credential = std::make_shared<slow_credential>();
    manual_clock clock;
    backend::azure_auth_provider provider(credential, clock.function());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                if (!provider.credential("").starts_with("tok-")) {
                    ++wrong;
                }
                if (j % 10 == 0) {
                    clock.advance(std::chrono::seconds(1000));
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(credential->fetches.load(), 1);
}

} // namespace
