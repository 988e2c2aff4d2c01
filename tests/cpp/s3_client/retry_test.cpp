#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "s3_client/client.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using std::chrono::milliseconds;
using test_support::scripted_response;

class fixed_retries final : public s3_client::retry_strategy {
public:
    fixed_retries(long count, long delay_ms) : count_(count), delay_ms_(delay_ms) {}
    bool should_retry(const s3_client::error& e, long retries_made) const override
    {
        return e.retryable != s3_client::retry_kind::not_retryable && retries_made < count_;
    }
    long delay_before_next_retry_ms(const s3_client::error&, long) const override
    {
        delays_asked_.fetch_add(1);
        return delay_ms_;
    }
    // How many delays the client asked for.
    int delays_asked() const { return delays_asked_.load(); }

private:
    long count_;
    long delay_ms_;
    mutable std::atomic<int> delays_asked_{0};
};

s3_client::client client_of(const test_support::loopback_http_server& server, long count, long delay_ms,
                            std::shared_ptr<fixed_retries>* strategy = nullptr)
{
    s3_client::client_configuration config;
    config.endpoint = server.url();
    auto retries = std::make_shared<fixed_retries>(count, delay_ms);
    if (strategy != nullptr) {
        *strategy = retries;
    }
    config.retry = std::move(retries);
    return s3_client::client(std::move(config), nullptr);
}

TEST(s3_retry, retryable_failures_are_retried_the_strategy_delay_apart)
{
    test_support::loopback_http_server server(
        {scripted_response(503, ""), scripted_response(500, ""), scripted_response(204, "")});
    std::shared_ptr<fixed_retries> strategy;
    const auto c = client_of(server, 5, 150, &strategy);
    const auto start = std::chrono::steady_clock::now();
    const auto out = c.delete_object("bkt", "k");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(out.ok()) << out.error.message;
    EXPECT_EQ(server.requests().size(), 3U);
    // Each wait is the strategy's: asked for, and waited at least.
    EXPECT_EQ(strategy->delays_asked(), 2);
    EXPECT_GE(took, milliseconds(300));
}

TEST(s3_retry, disabling_requests_ends_the_wait_at_once)
{
    test_support::loopback_http_server server({scripted_response(503, "")});
    const auto c = client_of(server, 5, 60000);
    auto call = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        auto out = c.delete_object("bkt", "k");
        return std::make_pair(out, std::chrono::steady_clock::now() - start);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.requests().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    c.disable_requests();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [out, took] = call.get();
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error.status, 503);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(c.delete_object("bkt", "k").ok());
    EXPECT_EQ(server.requests().size(), 1U);
}

} // namespace
