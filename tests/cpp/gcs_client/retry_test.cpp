#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gcs_client/client.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using std::chrono::milliseconds;
using test_support::scripted_response;

gcs_client::client client_of(const test_support::loopback_http_server& server, http::retry_policy retry)
{
    gcs_client::client_options o;
    o.endpoint = server.url();
    o.retry = retry;
    return gcs_client::client(std::move(o));
}

http::retry_policy doubling_from(std::int64_t initial_ms, std::int64_t limit_ms)
{
    auto p = gcs_client::client_options::retry_for(milliseconds(limit_ms));
    p.initial_delay = milliseconds(initial_ms);
    return p;
}

void wait_for_requests(const test_support::loopback_http_server& server, std::size_t n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.requests().size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(server.requests().size(), n);
}

TEST(gcs_retry, transient_failures_are_retried_with_the_growing_delays)
{
    test_support::loopback_http_server server({scripted_response(503, "{}"), scripted_response(500, "{}"),
                                               scripted_response(429, "{}"), scripted_response(204, "")});
    const auto c = client_of(server, doubling_from(50, 15000));
    const auto start = std::chrono::steady_clock::now();
    const auto s = c.delete_object("bkt", "a/b");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(server.requests().size(), 4U);
    // 50 + 100 + 200 ms between the four tries.
    EXPECT_GE(took, milliseconds(350));
    EXPECT_LT(took, milliseconds(350 + 3000));
}

TEST(gcs_retry, the_time_limit_ends_the_tries_with_the_last_failure)
{
    test_support::loopback_http_server server({scripted_response(503, R"({"error": {"message": "busy"}})")});
    // Delays of 1 then 2 s: the first ends inside the 2.9 s limit however
    // slowly (up to 1.9 s) the first try is answered, the second past it.
    auto policy = doubling_from(1000, 2900);
    policy.max_delay = milliseconds(2000);
    const auto c = client_of(server, policy);
    const auto s = c.delete_object("bkt", "k");
    EXPECT_EQ(s.code, gcs_client::status_code::unavailable);
    EXPECT_EQ(s.message, "busy");
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST(gcs_retry, a_zero_limit_makes_one_try)
{
    test_support::loopback_http_server server({scripted_response(503, "{}")});
    const auto c = client_of(server, gcs_client::client_options::retry_for(milliseconds(0)));
    EXPECT_EQ(c.delete_object("bkt", "k").code, gcs_client::status_code::unavailable);
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(gcs_retry, a_permanent_failure_is_not_retried)
{
    test_support::loopback_http_server server({scripted_response(404, "{}"), scripted_response(204, "")});
    const auto c = client_of(server, doubling_from(10, 15000));
    EXPECT_EQ(c.delete_object("bkt", "k").code, gcs_client::status_code::not_found);
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(gcs_retry, stopping_the_client_ends_the_wait_at_once)
{
    test_support::loopback_http_server server({scripted_response(503, "{}")});
    const auto c = client_of(server, doubling_from(60000, 600000));
    auto call = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        auto s = c.delete_object("bkt", "k");
        return std::make_pair(s, std::chrono::steady_clock::now() - start);
    });
    wait_for_requests(server, 1);
    c.stop();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [s, took] = call.get();
    // The last failure, not a made-up one.
    EXPECT_EQ(s.code, gcs_client::status_code::unavailable);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(server.requests().size(), 1U);
    // A stopped client sends nothing more.
    EXPECT_EQ(c.delete_object("bkt", "k").code, gcs_client::status_code::cancelled);
    EXPECT_EQ(server.requests().size(), 1U);
}

} // namespace
