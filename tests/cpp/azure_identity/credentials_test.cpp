/*
 * Obtains access tokens through client secrets, managed identities, workload identities and chains
 * of credentials, and checks the requests sent, the answers read and the errors raised.
 * Environment variables point the credentials at loopback servers, which give scripted answers and
 * record what they receive. Scoped objects hold those variables and must still be alive when
 * get_token runs, so each is declared before the call. In the chain tests two identities share one
 * server, and the order of its answers decides which of them succeeds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "azure_identity/credentials.hpp"
#include "azure_identity/endpoints.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;

// The authority receives this scope whole, while the managed identity requests below carry it as a
// resource without the "/.default" ending.
constexpr std::string_view scope = "https://management.azure.com/.default";

// The token is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string token_answer(std::string_view token)
{
    return R"({"token_type":"Bearer","expires_in":3599,"access_token":")" + std::string(token) + R"("})";
}

// Every variable the managed identity reads, cleared, with the metadata
// service at `imds` and the authority at `authority`.
struct quiet_environment {
    // Services a test does not expect to be used get port 1 on loopback. A request sent to the
    // wrong service then stays on this machine and misses the scripted server, so the test fails.
    explicit quiet_environment(std::string imds, std::string authority = "http://127.0.0.1:1")
        : imds_("MORVENIC_TEST_AZURE_IMDS_ENDPOINT", std::move(imds))
        , authority_("MORVENIC_TEST_AZURE_AUTHORITY_HOST", std::move(authority))
    {
    }
    // These two variables decide which service a managed identity asks. A value left over from the
    // machine running the tests would send the request away from the metadata service.
    scoped_env msi_endpoint_{"MSI_ENDPOINT", std::nullopt};
    scoped_env msi_secret_{"MSI_SECRET", std::nullopt};
    scoped_env imds_;
    scoped_env authority_;
};

bool has(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

TEST(azure_identity_endpoints, only_loopback_urls_may_replace_the_services)
{
    struct row {
        std::string url;
        bool loopback;
    };
    const row table[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.3.4.5/token", true},
        {"https://localhost:443/x", true},
        {"http://[::1]:9000", true},
        {"http://127.0.0.1", true},
        {"https://login.microsoftonline.com", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://localhost.evil.example", false},
        {"http://1127.0.0.1", false},
        {"http://127.0.0.1000", false},
        {"ftp://127.0.0.1", false},
        {"127.0.0.1:80", false},
        {"http://10.0.0.1", false},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.url);
        EXPECT_EQ(azure_identity::is_loopback_url(t.url), t.loopback);
    }
}

TEST(azure_identity_client_secret, exchanges_the_secret_at_the_tenants_authority)
{
    loopback_http_server authority({{200, token_answer("tok-1")}});
    // The authority ends in a slash here, yet the target expected below starts with a single one,
    // so joining the two must not double it.
    quiet_environment env("http://127.0.0.1:1", authority.url() + "/");
    // Sent raw, the "&" and "=" in this secret would split the form body into extra fields. The
    // body below must carry them as %26 and %3D.
    const auto credential = azure_identity::client_secret_credential("tenant-a", "client-b", "s3cr3t&=x", {});
    EXPECT_EQ(credential->name(), "ClientSecretCredential");
    const auto before = std::chrono::system_clock::now();
    const auto token = credential->get_token(scope);
    EXPECT_EQ(token.token, "tok-1");
    // The answer gives a lifetime of 3599 seconds, not a point in time. The expiry is counted from
    // a moment between the two clock readings, so it must lie between both readings plus 3599
    // seconds.
    EXPECT_GE(token.expires_on, before + std::chrono::seconds(3599));
    EXPECT_LE(token.expires_on, std::chrono::system_clock::now() + std::chrono::seconds(3599));

    const auto seen = authority.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/tenant-a/oauth2/v2.0/token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, "client_id=client-b&client_secret=s3cr3t%26%3Dx&scope=https%3A%2F%2Fmanagement.azure.com"
                            "%2F.default&grant_type=client_credentials");
}

TEST(azure_identity_client_secret, a_refusal_names_the_status_but_never_the_secret)
{
    // The service's explanation echoes the secret: it is cut out.
    loopback_http_server authority(
        {{401, R"({"error":"invalid_client","error_description":"AADSTS7000215: bad secret s3cr3t-value"})"}});
    quiet_environment env("http://127.0.0.1:1", authority.url());
    const auto credential = azure_identity::client_secret_credential("t", "c", "s3cr3t-value", {});
    try {
        (void)credential->get_token(scope);
        FAIL() << "no error";
    } catch (const azure_identity::authentication_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(has(text, "ClientSecretCredential")) << text;
        EXPECT_TRUE(has(text, "HTTP 401")) << text;
        // The short error code stays in the message, so a reader can still tell why the request
        // was refused although the secret is gone.
        EXPECT_TRUE(has(text, "invalid_client")) << text;
        EXPECT_FALSE(has(text, "s3cr3t-value")) << text;
    }
}

TEST(azure_identity_client_secret, nothing_is_sent_to_an_authority_off_this_machine_or_a_changed_path)
{
    loopback_http_server authority({{200, token_answer("never")}});
    {
        // An authority that is not on loopback makes get_token throw. It does not fall back to
        // another address.
        scoped_env off("MORVENIC_TEST_AZURE_AUTHORITY_HOST", "https://login.evil.example");
        const auto credential = azure_identity::client_secret_credential("t", "c", "s3cr3t", {});
        EXPECT_THROW((void)credential->get_token(scope), azure_identity::authentication_error);
    }
    scoped_env stand_in("MORVENIC_TEST_AZURE_AUTHORITY_HOST", authority.url());
    // Each of these tenants would change the URL once placed in its path: a slash adds a segment,
    // ".." climbs up, "?" and "#" start a query or a fragment, and an empty one drops the segment.
    // The authority itself is valid here and would answer with a token, so the error must come
    // from the tenant.
    for (const std::string tenant : {"a/b", "..", "t?x=1", "", "t#"}) {
        SCOPED_TRACE(tenant);
        const auto credential = azure_identity::client_secret_credential(tenant, "c", "s3cr3t", {});
        EXPECT_THROW((void)credential->get_token(scope), azure_identity::authentication_error);
    }
    // An exception alone would not prove that the secret stayed here. The empty request list shows
    // that the checks come before anything is sent.
    EXPECT_TRUE(authority.requests().empty());
}

TEST(azure_identity_client_secret, an_answer_without_a_token_or_no_answer_is_an_error)
{
    // Status 200 is not enough for success: the first body is valid JSON without a token, the
    // second is not JSON at all.
    for (const auto& reply : {test_support::scripted_response{200, R"({"token_type":"Bearer"})"},
                              test_support::scripted_response{200, "not json"}}) {
        loopback_http_server authority({reply});
        quiet_environment env("http://127.0.0.1:1", authority.url());
        const auto credential = azure_identity::client_secret_credential("t", "c", "s", {});
        EXPECT_THROW((void)credential->get_token(scope), azure_identity::authentication_error);
    }
    // Nothing listens on this port, so the connection fails. That must surface as the same error
    // type as a bad answer.
    quiet_environment env("http://127.0.0.1:1",
                          "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    const auto credential = azure_identity::client_secret_credential("t", "c", "s", {});
    EXPECT_THROW((void)credential->get_token(scope), azure_identity::authentication_error);
}

TEST(azure_identity_managed_identity, asks_the_service_the_environment_names)
{
    // The first two settings select the service. Without an endpoint it is the metadata service,
    // an endpoint with a secret means App Service, and an endpoint alone means Cloud Shell.
    struct row {
        std::string name;
        bool msi_endpoint;
        std::optional<std::string> msi_secret;
        std::optional<std::string> client_id;
        std::string method;
        std::string target;
        std::string body;
        std::optional<std::string> metadata_header;
        std::optional<std::string> secret_header;
    };
    // The services differ in small ways that are easy to mix up. The identity is named client_id
    // for the metadata service but clientid for App Service, the API versions differ, and Cloud
    // Shell takes the resource in a POST body instead of the query.
    const row table[] = {
        {"metadata service, system-assigned", false, std::nullopt, std::nullopt, "GET",
         "/token?api-version=2018-02-01&resource=https%3A%2F%2Fmanagement.azure.com", "", "true", std::nullopt},
        {"metadata service, user-assigned", false, std::nullopt, "id-1", "GET",
         "/token?api-version=2018-02-01&resource=https%3A%2F%2Fmanagement.azure.com&client_id=id-1", "", "true",
         std::nullopt},
        {"App Service, user-assigned", true, "msi-s3cr3t", "id-2", "GET",
         "/msi?resource=https%3A%2F%2Fmanagement.azure.com&api-version=2017-09-01&clientid=id-2", "", std::nullopt,
         "msi-s3cr3t"},
        {"Cloud Shell, system-assigned", true, std::nullopt, std::nullopt, "POST", "/msi",
         "resource=https%3A%2F%2Fmanagement.azure.com", "true", std::nullopt},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        // This answer gives the expiry as an absolute time in a string, unlike token_answer with
        // its numeric lifetime, and must be accepted as well.
        loopback_http_server service({{200, R"({"access_token":"mi-tok","expires_on":"4102444800"})"}});
        quiet_environment env(service.url() + "/token");
        // An optional left empty keeps the variable cleared by env. Both are declared after env
        // and so are destroyed before it, which unwinds the nested changes in reverse order.
        std::optional<scoped_env> endpoint, secret;
        if (t.msi_endpoint) {
            endpoint.emplace("MSI_ENDPOINT", service.url() + "/msi");
        }
        if (t.msi_secret) {
            secret.emplace("MSI_SECRET", *t.msi_secret);
        }
        const auto credential = azure_identity::managed_identity_credential(t.client_id, {});
        const auto token = credential->get_token(scope);
        EXPECT_EQ(token.token, "mi-tok");
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, t.method);
        EXPECT_EQ(seen[0].target, t.target);
        EXPECT_EQ(seen[0].body, t.body);
        // An empty optional in the table means that the header must be absent, so each row also
        // checks that no header meant for another service is sent.
        EXPECT_EQ(seen[0].header("Metadata"), t.metadata_header);
        EXPECT_EQ(seen[0].header("secret"), t.secret_header);
    }
}

TEST(azure_identity_chain, the_user_assigned_identity_is_asked_first_then_the_system_assigned)
{
    // The answers are used in order: the first identity gets the 400, and the chain must go on to
    // the second, which gets the token.
    loopback_http_server service({{400, R"({"error":"invalid_request","error_description":"Identity not found"})"},
                                  {200, token_answer("system-tok")}});
    quiet_environment env(service.url());
    const auto chain =
        azure_identity::chained_token_credential({azure_identity::managed_identity_credential("user-id", {}),
                                                  azure_identity::managed_identity_credential(std::nullopt, {})});
    EXPECT_EQ(chain->get_token(scope).token, "system-tok");
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(has(seen[0].target, "client_id=user-id"));
    // The system-assigned identity is requested by leaving the parameter out, so its absence shows
    // that the second request was not a repeat of the first.
    EXPECT_FALSE(has(seen[1].target, "client_id"));
}

TEST(azure_identity_chain, when_every_source_fails_each_reason_is_listed)
{
    // The two sources fail with different statuses, so finding both in the message shows that
    // neither reason replaced the other.
    loopback_http_server service({{400, R"({"error":"invalid_request"})"}, {500, R"({"error":"busy"})"}});
    quiet_environment env(service.url());
    const auto chain =
        azure_identity::chained_token_credential({azure_identity::managed_identity_credential("user-id", {}),
                                                  azure_identity::managed_identity_credential(std::nullopt, {})});
    try {
        (void)chain->get_token(scope);
        FAIL() << "no error";
    } catch (const azure_identity::authentication_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(has(text, "HTTP 400")) << text;
        EXPECT_TRUE(has(text, "HTTP 500")) << text;
    }
}

TEST(azure_identity_workload_identity, presents_the_federated_token_of_the_file_at_each_request)
{
    test_support::temp_dir dir;
    const auto file = dir.path() / "token";
    loopback_http_server authority({{200, token_answer("wi-tok")}});
    quiet_environment env("http://127.0.0.1:1", authority.url());
    const auto credential = azure_identity::workload_identity_credential("tenant", "client", file.string(), {});
    // No file yet: an error that does not count as "not configured".
    EXPECT_THROW((void)credential->get_token(scope), azure_identity::authentication_error);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // get_token reads it. The line break must be stripped: the body below has "&" right after
    // first.jwt.
    std::ofstream(file) << "first.jwt\n";
    EXPECT_EQ(credential->get_token(scope).token, "wi-tok");
    // Opening the stream truncates the file, so only the second token is left in it.
    std::ofstream(file) << "second.jwt";
    EXPECT_EQ(credential->get_token(scope).token, "wi-tok");
    const auto seen = authority.requests();
    // Three calls made two requests. The call without a file sent nothing, and the last one asked
    // again although the token before it was good for 3599 seconds, so the credential itself
    // returns no cached token.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/tenant/oauth2/v2.0/token");
    EXPECT_TRUE(has(seen[0].body, "client_assertion=first.jwt&")) << seen[0].body;
    EXPECT_TRUE(has(seen[0].body, "client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-"
                                  "bearer"))
        << seen[0].body;
    EXPECT_TRUE(has(seen[1].body, "client_assertion=second.jwt&")) << seen[1].body;

    // The file exists by now, so the empty tenant alone makes this credential count as not
    // configured, which is reported as credential_unavailable.
    const auto unconfigured = azure_identity::workload_identity_credential("", "client", file.string(), {});
    EXPECT_THROW((void)unconfigured->get_token(scope), azure_identity::credential_unavailable);
}

} // namespace
