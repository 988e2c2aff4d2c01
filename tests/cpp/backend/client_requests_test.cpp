#include <gtest/gtest.h>

#include <string>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "http/exceptions.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(backend_client, requests_go_to_base_plus_path_plus_api_path_with_the_given_headers)
{
    test_support::scoped_env env("TALLOWMERE_AUTH_PROVIDER", std::nullopt);
    test_support::loopback_http_server server({{200, R"({"ok":true})"}});
    const auto c = backend::client::create(server.url() + "/prefix");
    const auto headers = c->platform_headers(c->resolve_token("tok"), false);

    const auto posted = test_support::await(
        c->post("/api/x", icm::json::object({{"b", 1}, {"a", "two"}}), c->platform_headers("tok", true)));
    const auto got = test_support::await(c->get("/api/y?q=1", headers));
    const auto deleted = test_support::await(c->del("/api/z", headers));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_EQ(deleted.status, 200);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/prefix/api/x");
    EXPECT_EQ(seen[0].body, R"({"b":1,"a":"two"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/prefix/api/y?q=1");
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].target, "/prefix/api/z");
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("X-Tallowmere-Provider-Type"), "tallowmere");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.header("Tallowmere-Api-Version"), "2024-10-01");
    }
}

TEST(backend_client, failures_arrive_through_the_promise)
{
    const auto closed =
        backend::client::create("http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    (void)test_support::failure_text<http::request_failed>(closed->get("/api/x", {}));
    (void)test_support::failure_text<backend::exception>(closed->get("no-slash", {}));
    (void)test_support::failure_text<http::invalid_request>(backend::client::create("file:///etc")->get("/passwd", {}));
}

} // namespace
