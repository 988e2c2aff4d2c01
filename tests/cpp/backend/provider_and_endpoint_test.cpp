#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backend/auth_provider.hpp"
#include "backend/backend.hpp"
#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "backend/provider_type.hpp"
#include "backend/token.hpp"
#include "support/await_promise.hpp"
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
        SCOPED_TRACE(t.value.value_or("<unset>"));
        scoped_env env("TALLOWMERE_AUTH_PROVIDER", t.value);
        EXPECT_EQ(backend::provider_type_from_env(), t.type);
        EXPECT_EQ(backend::provider_type_name(t.type), t.name);
        // A client made now authenticates with that provider.
        EXPECT_EQ(backend::client::create("https://h")->provider_name(), t.name);
    }
}

TEST(backend_provider, the_factory_makes_the_provider_of_each_type)
{
    EXPECT_EQ(backend::make_auth_provider(backend::provider_type::tallowmere)->credential("tok"), "tok");
    EXPECT_EQ(backend::make_auth_provider(backend::provider_type::tallowmere)->credential(""), "");
    for (const auto type : {backend::provider_type::azure, backend::provider_type::gcp, backend::provider_type::aws}) {
        EXPECT_EQ(backend::make_auth_provider(type)->type(), type);
    }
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
    EXPECT_EQ(c->url_for("/datasets?x=1"), "https://host.example/api/datasets?x=1");
    // A path that does not start with "/" could move the request to another host.
    EXPECT_THROW((void)c->url_for("@evil.example/x"), backend::exception);
    EXPECT_THROW((void)c->url_for(""), backend::exception);
}

TEST(backend_client, the_holder_keeps_the_endpoint_and_replaces_or_releases_the_client)
{
    scoped_env env("TALLOWMERE_AUTH_PROVIDER", std::nullopt);
    auto& holder = backend::endpoint_holder();
    EXPECT_EQ(&holder, &backend::backend::instance());

    holder.set_endpoint("https://one.example/p");
    const auto first = holder.current_client();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->endpoint(), "https://one.example/p");
    EXPECT_EQ(first->parts().path, "/p");

    holder.set_endpoint("https://two.example");
    const auto second = holder.current_client();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->endpoint(), "https://two.example");
    // Work holding the earlier client keeps a usable one.
    EXPECT_EQ(first->endpoint(), "https://one.example/p");

    holder.release_client();
    EXPECT_EQ(holder.current_client(), nullptr);
    EXPECT_EQ(holder.endpoint(), "https://two.example");
    holder.set_endpoint(holder.endpoint());
    EXPECT_EQ(holder.current_client()->endpoint(), "https://two.example");
    holder.release_client();
}

TEST(backend_client, default_endpoint_is_a_setting)
{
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
        const auto silent = backend::add_token_provider([] { return std::string(); });
        EXPECT_EQ(backend::current_token(), "from-env");
        const auto first = backend::add_token_provider([] { return std::string("first"); });
        const auto second = backend::add_token_provider([] { return std::string("second"); });
        EXPECT_EQ(backend::current_token(), "first");
        backend::remove_token_provider(first);
        EXPECT_EQ(backend::current_token(), "second");
        backend::remove_token_provider(second);
        backend::remove_token_provider(silent);
        EXPECT_EQ(backend::current_token(), "from-env");
    }
    EXPECT_EQ(backend::current_token(), "");
}

} // namespace
