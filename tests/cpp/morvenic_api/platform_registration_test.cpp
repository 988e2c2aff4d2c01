/*
 * Runs register_dataset_on_platform against a loopback HTTP server and checks both sides of the
 * exchange: the request the server records and the way the returned promise settles. The first
 * test fixes the exact path, body and headers, the second maps response statuses and bodies to
 * success or an exception type, and the third covers cases where nothing may reach the server. The
 * provider choice comes from the process environment, so the fixture clears it before a test body
 * runs and one test then overrides it. Requests are inspected after the promise has been awaited.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/errors.hpp"
#include "http/exceptions.hpp"
#include "morvenic_api/dataset/platform_registration.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;

// The variable is held unset by a fixture member, which is constructed before the test body. A
// test that needs another provider can therefore set its own value on top, as the Azure case does.
class platform_registration : public ::testing::Test {
protected:
    // The maker's own provider, whatever the developer's shell says.
    scoped_env provider_{"TALLOWMERE_AUTH_PROVIDER", std::nullopt};
};

TEST_F(platform_registration, sends_the_creation_request_with_its_body_and_four_headers)
{
    struct row {
        std::string org;
        std::string name;
        std::string token;
        std::string body;
        std::string authorization;
    };
    const row table[] = {
        {"org", "name", "tok", R"({"public":false,"rewrite":true,"tag":"org/name"})", "Bearer tok"},
        // An empty token still sends the header, with nothing after "Bearer ".
        {"org", "name", "", R"({"public":false,"rewrite":true,"tag":"org/name"})", "Bearer "},
        // The name is joined as given: a trailing "/" stays.
        {"my-org", "ds/", "t", R"({"public":false,"rewrite":true,"tag":"my-org/ds/"})", "Bearer t"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.org + "/" + t.name);
        // A new server for each row keeps its recorded requests apart from other rows, so the
        // count of one below speaks for this row alone.
        loopback_http_server server({{201, R"({"id":"x"})"}});
        // The base URL carries a path of its own, so the expected target shows that "/v1" is kept
        // in front of "/api/dataset/create".
        const auto client = backend::client::create(server.url() + "/v1");
        test_support::await(morvenic_api::register_dataset_on_platform(client, t.org, t.name, t.token));

        const auto seen = server.requests();
        // Fatal on a mismatch, because the lines below index the first request.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/v1/api/dataset/create");
        EXPECT_EQ(seen[0].body, t.body);
        EXPECT_EQ(seen[0].header("X-Tallowmere-Provider-Type"), "tallowmere");
        EXPECT_EQ(seen[0].header("Authorization"), t.authorization);
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
        EXPECT_EQ(seen[0].header("Tallowmere-Api-Version"), "2024-10-01");
    }
}

TEST_F(platform_registration, answers_other_than_success_or_not_found_fail_the_registration)
{
    // Each row brings its own check because the expected exception type is a template argument and
    // cannot be stored as data. The promise is taken by value so that the check can consume it.
    struct row {
        int status;
        std::string body;
        std::function<void(async::promise<void>)> expect;
    };
    // The last row pairs a success status with a body that is not JSON and still fails: the status
    // alone does not settle the result.
    const row table[] = {
        // A 404 counts as success: the request goes on as registered.
        {404, R"({"detail":"organization not found"})",
         [](async::promise<void> p) { test_support::await(std::move(p)); }},
        {500, R"({"detail":"boom"})",
         [](async::promise<void> p) {
             EXPECT_EQ(test_support::failure_text<backend::unexpected_status_error>(std::move(p)),
                       R"(The platform answered with status 500: {"detail":"boom"})");
         }},
        {401, R"({"detail":"expired"})",
         [](async::promise<void> p) { (void)test_support::failure_text<backend::authentication_error>(std::move(p)); }},
        {200, "created",
         [](async::promise<void> p) { (void)test_support::failure_text<http::body_is_not_json>(std::move(p)); }},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.status);
        loopback_http_server server({{t.status, t.body}});
        t.expect(morvenic_api::register_dataset_on_platform(backend::client::create(server.url()), "org", "ds", "tok"));
        // One request even after a 500 or a 401, so a failed registration is not sent again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(platform_registration, fails_without_sending_when_no_request_can_be_made)
{
    // Nothing listens on this port, so the connection itself fails and no status is ever received.
    // The null client after it must fail through the promise: the call is evaluated before
    // failure_text runs, so a direct throw would escape the check.
    const auto closed =
        backend::client::create("http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    (void)test_support::failure_text<http::request_failed>(
        morvenic_api::register_dataset_on_platform(closed, "org", "ds", "tok"));
    (void)test_support::failure_text<backend::exception>(
        morvenic_api::register_dataset_on_platform(nullptr, "org", "ds", "tok"));

    // "AZURE" in any case selects the Azure provider; with no Azure identity
    // to be had (the metadata service a closed loopback port) nothing is
    // sent with a made-up token.
    loopback_http_server server;
    // All four variables are in place before the client is created, so they hold both while it is
    // built and when it looks for a token.
    scoped_env azure("TALLOWMERE_AUTH_PROVIDER", "AZURE");
    scoped_env no_client("AZURE_CLIENT_ID", std::nullopt);
    scoped_env no_msi("MSI_ENDPOINT", std::nullopt);
    scoped_env metadata("MORVENIC_TEST_AZURE_IMDS_ENDPOINT",
                        "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    const auto client = backend::client::create(server.url());
    EXPECT_EQ(client->provider_name(), "azure");
    EXPECT_EQ(client->platform_headers("c", true).at("X-Tallowmere-Provider-Type"), "azure");
    (void)test_support::failure_text<backend::cloud_authentication_error>(
        morvenic_api::register_dataset_on_platform(client, "org", "ds", "tok"));
    // Checked after the failure has been awaited: the token error has to end the registration
    // before the request goes out.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
