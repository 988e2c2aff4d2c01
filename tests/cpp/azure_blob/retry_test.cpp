/*
 * Runs blob deletes against a loopback HTTP server with scripted answers and checks which statuses
 * are retried, how often, how far apart, and how stop() ends a wait. The number of requests the
 * server has recorded shows how many attempts were made, and elapsed time shows the waits between
 * them.
 */
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using std::chrono::milliseconds;
using test_support::scripted_response;

// Starts from the default policy and replaces only the retry count and the delays. The initial and
// the maximum delay are equal, so the waits can't grow and a test can compute the total.
azure_blob::client client_of(const test_support::loopback_http_server& server, std::int64_t retries,
                             std::int64_t delay_ms)
{
    azure_blob::connection c;
    c.endpoint = server.url() + "/devstoreaccount1";
    c.retry = azure_blob::connection::default_retry();
    c.retry.max_retries = retries;
    c.retry.initial_delay = milliseconds(delay_ms);
    c.retry.max_delay = milliseconds(delay_ms);
    return azure_blob::client(std::move(c));
}

// Polls for up to 20 seconds. ASSERT_GE returns only from this helper, so after a timeout the
// calling test is marked as failed but still runs on.
void wait_for_requests(const test_support::loopback_http_server& server, std::size_t n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.requests().size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(server.requests().size(), n);
}

TEST(azure_retry, the_default_policy_retries_five_times_one_second_apart)
{
    const auto p = azure_blob::connection::default_retry();
    for (std::int64_t n = 0; n < 5; ++n) {
        // Retries 0 to 4 get a delay even with an hour as the second argument, and retry 5 below
        // gets none even with zero, so here the count alone ends the retries.
        ASSERT_EQ(p.next_delay(n, std::chrono::hours(1)), milliseconds(1000)) << n;
    }
    EXPECT_FALSE(p.next_delay(5, milliseconds(0)));
}

TEST(azure_retry, transient_failures_are_retried_the_policy_delay_apart)
{
    test_support::loopback_http_server server({scripted_response(503, ""), scripted_response(500, ""),
                                               scripted_response(408, ""), scripted_response(202, "")});
    const auto c = client_of(server, 5, 120);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(c.remove("cont", "a/b"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server.requests().size(), 4U);
    // Four requests have three waits between them, so at least 360 ms pass. The upper bound allows
    // 3 seconds more for a slow machine.
    EXPECT_GE(took, milliseconds(3 * 120));
    EXPECT_LT(took, milliseconds(3 * 120 + 3000));
}

TEST(azure_retry, retries_run_out_with_the_last_service_error)
{
    test_support::loopback_http_server server({scripted_response(503, "", {{"x-ms-error-code", "ServerBusy"}})});
    const auto c = client_of(server, 2, 10);
    try {
        c.remove("cont", "b");
        FAIL() << "no error";
    } catch (const azure_blob::service_error& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.code(), "ServerBusy");
    }
    // The first attempt and two retries make three requests, all answered by the one scripted
    // response.
    EXPECT_EQ(server.requests().size(), 3U);
}

TEST(azure_retry, a_rejection_is_not_retried)
{
    // A wrong retry would receive the 202 and succeed, so it would show up as a missing exception
    // as well as a second request.
    test_support::loopback_http_server server({scripted_response(403, ""), scripted_response(202, "")});
    const auto c = client_of(server, 5, 10);
    EXPECT_THROW(c.remove("cont", "b"), azure_blob::service_error);
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(azure_retry, stopping_the_client_ends_the_wait_at_once)
{
    test_support::loopback_http_server server({scripted_response(503, "")});
    // The retry delay of 60 seconds is longer than the 20 second limits below, so waiting it out
    // would fail the test.
    const auto c = client_of(server, 5, 60000);
    auto call = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        try {
            c.remove("cont", "b");
        } catch (const azure_blob::service_error& e) {
            status = e.status();
        }
        return std::make_pair(status, std::chrono::steady_clock::now() - start);
    });
    // The first request must arrive before stop(). A call made on a stopped client throws
    // transport_error without reaching the server, as the last lines check.
    wait_for_requests(server, 1);
    c.stop();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [status, took] = call.get();
    // The interrupted call reports the 503 that led to the wait, not an error about being stopped.
    EXPECT_EQ(status, 503);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_THROW(c.remove("cont", "b"), azure_blob::transport_error);
    EXPECT_EQ(server.requests().size(), 1U);
}

} // namespace
