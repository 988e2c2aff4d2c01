/*
 * Checks how a client chooses its auth provider, builds URLs from its endpoint and finds a token,
 * and how the process-wide holder hands clients out. The provider follows an environment variable
 * that is read again as requests are made, so one client can change provider during its life. The
 * environment, the holder and the list of token sources are shared by the whole process. For that
 * reason variables are set through scoped_env, which puts the earlier value back at the end of its
 * scope, and token sources are removed by the id they were registered under. Requests go to a
 * loopback server that records what it receives.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/auth_provider.hpp"
#include "backend/backend.hpp"
#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "backend/provider_type.hpp"
#include "backend/token.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using test_support::scoped_env;

TEST(backend_provider, provider_type_follows_the_environment_after_lower_casing)
{
    struct row {
        std::optional<std::string> value;
        backend::provider_type type;
        std::string name;
    };
    // The whole lower-cased value has to match, so "Gcp" gives gcp. Nothing is trimmed or matched
    // by prefix: " aws" keeps its space, "aws1" is too long and "azur" too short, and all three
    // fall back to tallowmere, just as an unset or empty variable does.
    const row table[] = {
        {std::nullopt, backend::provider_type::tallowmere, "tallowmere"},
        {"", backend::provider_type::tallowmere, "tallowmere"},
        {"azure", backend::provider_type::azure, "azure"},
        {"Gcp", backend::provider_type::gcp, "gcp"},
        {"AWS", backend::provider_type::aws, "aws"},
        {" aws", backend::provider_type::tallowmere, "tallowmere"},
        {"aws1", backend::provider_type::tallowmere, "tallowmere"},
        {"azur", backend::provider_type::tallowmere, "tallowmere"},
        {"tallowmere", backend::provider_type::tallowmere, "tallowmere"},
    };
    for (const auto& t : table) {
        // The placeholder keeps the unset row apart from the empty-string row in a failure
        // message.
        SCOPED_TRACE(t.value.value_or("<unset>"));
        // Has to live until the end of the loop body, because the client made below reads the
        // variable too.
        scoped_env env("TALLOWMERE_AUTH_PROVIDER", t.value);
        EXPECT_EQ(backend::provider_type_from_env(), t.type);
        EXPECT_EQ(backend::provider_type_name(t.type), t.name);
        // A client made now authenticates with that provider.
        EXPECT_EQ(backend::client::create("https://h")->provider_name(), t.name);
    }
}

// One client is carried through four changes of the variable, azure, unset, azure and unset again,
// to show that the provider chosen at creation does not stick.
TEST(backend_provider, each_request_follows_the_provider_the_environment_names_at_that_moment)
{
    // No Azure identity can be had: the metadata service is a closed port.
    scoped_env no_client("AZURE_CLIENT_ID", std::nullopt);
    scoped_env no_msi("MSI_ENDPOINT", std::nullopt);
    scoped_env no_secret("MSI_SECRET", std::nullopt);
    scoped_env metadata("MORVENIC_TEST_AZURE_IMDS_ENDPOINT",
                        "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    // Differs from the "tok" the caller passes, so a request that took its token from the
    // environment would show up in the Authorization check at the end.
    scoped_env token("TALLOWMERE_TOKEN", "from-env");
    // The single scripted answer serves both requests that arrive.
    test_support::loopback_http_server server({{200, R"({"ok": true})"}});

    std::shared_ptr<backend::client> c;
    {
        scoped_env azure("TALLOWMERE_AUTH_PROVIDER", "azure");
        c = backend::client::create(server.url());
        EXPECT_EQ(c->type(), backend::provider_type::azure);
        // With azure named, the caller's token is not enough: a credential has to be fetched, and
        // that fails here.
        EXPECT_ANY_THROW((void)c->resolve_token("tok"));
    }
    // Unset between two requests: the maker's own provider, the caller's
    // token as it is, and the header says so.
    scoped_env unset("TALLOWMERE_AUTH_PROVIDER", std::nullopt);
    EXPECT_EQ(c->resolve_token("tok"), "tok");
    EXPECT_EQ(c->type(), backend::provider_type::tallowmere);
    EXPECT_EQ(c->platform_headers("x", false).at("X-Tallowmere-Provider-Type"), "tallowmere");
    (void)test_support::await(c->get_json("/api/x", "tok", {}));
    {
        // Upper case this time, so the lower-casing is seen to apply to an existing client as well
        // as to a new one.
        scoped_env azure_again("TALLOWMERE_AUTH_PROVIDER", "AZURE");
        EXPECT_EQ(c->platform_headers("x", false).at("X-Tallowmere-Provider-Type"), "azure");
        // The credential cannot be had, so nothing is sent.
        EXPECT_ANY_THROW((void)test_support::await(c->get_json("/api/y", "tok", {})));
        EXPECT_EQ(c->type(), backend::provider_type::azure);
    }
    (void)test_support::await(c->get_json("/api/z", "tok", {}));
    // Three get_json calls were made but two requests arrive, since /api/y failed before anything
    // was sent. The size is asserted, not just expected, because the indexing below would run past
    // a shorter vector.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("X-Tallowmere-Provider-Type"), "tallowmere");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }
    EXPECT_EQ(seen[0].target, "/api/x");
    EXPECT_EQ(seen[1].target, "/api/z");
}

TEST(backend_provider, concurrent_requests_replace_the_provider_safely)
{
    scoped_env no_client("AZURE_CLIENT_ID", std::nullopt);
    scoped_env no_msi("MSI_ENDPOINT", std::nullopt);
    scoped_env metadata("MORVENIC_TEST_AZURE_IMDS_ENDPOINT",
                        "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    std::shared_ptr<backend::client> c;
    {
        scoped_env azure("TALLOWMERE_AUTH_PROVIDER", "azure");
        c = backend::client::create("http://127.0.0.1:1");
    }
    // Changed before the threads start and put back after they are joined, so the threads only
    // read the environment. Changing it while they run would be a data race.
    scoped_env unset("TALLOWMERE_AUTH_PROVIDER", std::nullopt);
    // Every thread finds the Azure provider held and the maker's own named:
    // they replace it at once while others read it.
    std::vector<std::thread> threads;
    // One counter for each thread, sized up front and not resized, so the threads write to
    // separate elements and need no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread uses its own token, for example "tok-3" in thread 3, so a result
                // that leaked from another thread's call would be counted.
                wrong[t] += c->resolve_token("tok-" + std::to_string(t)) != "tok-" + std::to_string(t);
                wrong[t] += c->provider_name() != "tallowmere" && c->provider_name() != "azure";
                wrong[t] += c->platform_headers("x", false).at("X-Tallowmere-Provider-Type") != "tallowmere";
            }
        });
    }
    // Joining makes the counters' final values visible to this thread, so they may be read only
    // after it.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    EXPECT_EQ(c->type(), backend::provider_type::tallowmere);
}

TEST(backend_provider, the_factory_makes_the_provider_of_each_type)
{
    // The tallowmere provider hands the caller's token back as it is, and an empty token is no
    // error.
    EXPECT_EQ(backend::make_auth_provider(backend::provider_type::tallowmere)->credential("tok"), "tok");
    EXPECT_EQ(backend::make_auth_provider(backend::provider_type::tallowmere)->credential(""), "");
    // Only the type is compared for the cloud providers; no credential is asked of them here.
    for (const auto type : {backend::provider_type::azure, backend::provider_type::gcp, backend::provider_type::aws}) {
        EXPECT_EQ(backend::make_auth_provider(type)->type(), type);
    }
    // The cast yields a value that names no provider. The factory throws for it, so callers get no
    // null provider to check for.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [] { (void)backend::make_auth_provider(static_cast<backend::provider_type>(4)); }),
              "Unknown auth provider type");
}

TEST(backend_client, endpoint_splits_at_the_first_slash_from_index_eight)
{
    struct row {
        std::string endpoint;
        std::string base;
        std::string path;
    };
    const row table[] = {
        {"https://app.tallowmere.ai", "https://app.tallowmere.ai", ""},
        {"https://host.example/api", "https://host.example", "/api"},
        {"https://host.example/api/v2/", "https://host.example", "/api/v2/"},
        {"https://h/a", "https://h", "/a"},
        {"http://h/x", "http://h", "/x"},
        {"http://ab/c", "http://ab", "/c"},
        {"http:///", "http:///", ""},
        {"https://", "https://", ""},
        {"", "", ""},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.endpoint);
        EXPECT_EQ(backend::split_endpoint(t.endpoint), (backend::endpoint_parts{t.base, t.path}));
    }
    const auto c = backend::client::create("https://host.example/api");
    // The endpoint's own path is kept: "/api" comes first and the given path, query included, is
    // appended to it.
    EXPECT_EQ(c->url_for("/datasets?x=1"), "https://host.example/api/datasets?x=1");
    // A path that does not start with "/" could move the request to another host.
    EXPECT_THROW((void)c->url_for("@evil.example/x"), backend::exception);
    EXPECT_THROW((void)c->url_for(""), backend::exception);
}

TEST(backend_client, the_holder_keeps_the_endpoint_and_replaces_or_releases_the_client)
{
    scoped_env env("TALLOWMERE_AUTH_PROVIDER", std::nullopt);
    auto& holder = backend::endpoint_holder();
    // Both names reach the same object, so a change made through one is seen through the other.
    EXPECT_EQ(&holder, &backend::backend::instance());

    holder.set_endpoint("https://one.example/p");
    const auto first = holder.current_client();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->endpoint(), "https://one.example/p");
    EXPECT_EQ(first->parts().path, "/p");

    holder.set_endpoint("https://two.example");
    const auto second = holder.current_client();
    // Setting an endpoint makes a new client and leaves the earlier one unaltered.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->endpoint(), "https://two.example");
    // Work holding the earlier client keeps a usable one.
    EXPECT_EQ(first->endpoint(), "https://one.example/p");

    // Releasing drops the client but keeps the endpoint text. That is what lets the next step
    // rebuild a client from the holder's own endpoint.
    holder.release_client();
    EXPECT_EQ(holder.current_client(), nullptr);
    EXPECT_EQ(holder.endpoint(), "https://two.example");
    holder.set_endpoint(holder.endpoint());
    EXPECT_EQ(holder.current_client()->endpoint(), "https://two.example");
    // The holder outlives the test, so no client is left behind in it.
    holder.release_client();
}

TEST(backend_client, default_endpoint_is_a_setting)
{
    // An empty value counts as unset and gives the built-in endpoint; other text is used
    // unchanged.
    const std::pair<std::optional<std::string>, std::string> table[] = {
        {std::nullopt, std::string(backend::built_in_platform_endpoint)},
        {"", std::string(backend::built_in_platform_endpoint)},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
    };
    for (const auto& [value, expected] : table) {
        scoped_env env("MORVENIC_PLATFORM_ENDPOINT", value);
        EXPECT_EQ(backend::default_platform_endpoint(), expected);
    }
}

TEST(backend_token, registered_sources_come_first_then_the_environment)
{
    scoped_env env("TALLOWMERE_TOKEN", std::nullopt);
    EXPECT_EQ(backend::current_token(), "");
    {
        scoped_env with_token("TALLOWMERE_TOKEN", "from-env");
        EXPECT_EQ(backend::current_token(), "from-env");
        // A source that answers with an empty string is passed over and the search goes on, so the
        // environment's token still comes through.
        const auto silent = backend::add_token_provider([] { return std::string(); });
        EXPECT_EQ(backend::current_token(), "from-env");
        const auto first = backend::add_token_provider([] { return std::string("first"); });
        const auto second = backend::add_token_provider([] { return std::string("second"); });
        // Sources are asked in the order they were registered, and the first non-empty answer
        // wins: the silent one is skipped and "second" does not count yet.
        EXPECT_EQ(backend::current_token(), "first");
        // Removal goes by id and leaves the other sources in place, so the next one in order takes
        // over.
        backend::remove_token_provider(first);
        EXPECT_EQ(backend::current_token(), "second");
        backend::remove_token_provider(second);
        backend::remove_token_provider(silent);
        EXPECT_EQ(backend::current_token(), "from-env");
    }
    // The inner scope has ended and the variable is unset again, so with no sources left the token
    // is empty, not an error.
    EXPECT_EQ(backend::current_token(), "");
}

} // namespace
