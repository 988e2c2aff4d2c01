// The cache of the credential sources that renew by a blocking call: the
// call runs outside the cache's lock, callers with usable credentials never
// wait for it, and a failed renewal is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "s3_client/credential_sources.hpp"
#include "s3_client/exceptions.hpp"

namespace {

using s3_client::credentials;
using std::chrono::system_clock;

credentials keys(const std::string& id, system_clock::duration valid_for)
{
    return credentials{id, "secret-" + id, "", system_clock::now() + valid_for};
}

// Keeps the warnings of the S3 logger.
class kept_warnings final : public base::logger_adapter {
public:
    static constexpr const char* sink_name = "renewal-cache-test";
    std::string name() const override { return sink_name; }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        if (level >= 2 && logger == "morvenic.storage.s3") {
            std::lock_guard lock(mutex_);
            lines_.push_back(message);
        }
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(renewal_cache, callers_with_valid_credentials_go_on_while_another_renews)
{
    s3_client::renewal_cache cache("test source");
    // Two minutes left: due for renewal, still usable.
    EXPECT_EQ(cache.get([] { return keys("AKIDOLD", std::chrono::minutes(2)); }).access_key_id, "AKIDOLD");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::string renewed;
    std::thread renewer([&] {
        renewed = cache
                      .get([&] {
                          entered.set_value();
                          released.wait();
                          return keys("AKIDNEW", std::chrono::hours(1));
                      })
                      .access_key_id;
    });
    entered.get_future().wait();
    std::atomic<int> extra_renewals{0};
    std::vector<std::thread> others;
    std::vector<std::string> seen(6);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        others.emplace_back([&, i] {
            seen[i] = cache
                          .get([&] {
                              ++extra_renewals;
                              return credentials{};
                          })
                          .access_key_id;
        });
    }
    for (auto& t : others) {
        t.join();
    }
    // Every other caller answered while the renewal was still held.
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "AKIDOLD"));
    EXPECT_EQ(extra_renewals.load(), 0);
    release.set_value();
    renewer.join();
    EXPECT_EQ(renewed, "AKIDNEW");
    EXPECT_EQ(cache.get([] { return credentials{}; }).access_key_id, "AKIDNEW");
}

TEST(renewal_cache, callers_without_usable_credentials_share_the_renewal_in_flight)
{
    struct row {
        const char* name;
        credentials before;
    };
    const std::vector<row> rows = {
        {"none yet", {}},
        {"expired", keys("AKIDOLD", -std::chrono::minutes(1))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        s3_client::renewal_cache cache("test source");
        if (!r.before.empty()) {
            cache.get([&] { return r.before; });
        }
        std::atomic<int> renewals{0};
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::vector<std::string> seen(5);
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            seen[0] = cache
                          .get([&] {
                              ++renewals;
                              entered.set_value();
                              released.wait();
                              return keys("AKIDNEW", std::chrono::hours(1));
                          })
                          .access_key_id;
        });
        entered.get_future().wait();
        for (std::size_t i = 1; i < seen.size(); ++i) {
            callers.emplace_back([&, i] {
                seen[i] = cache
                              .get([&] {
                                  ++renewals;
                                  return keys("AKIDOTHER", std::chrono::hours(1));
                              })
                              .access_key_id;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
        for (auto& t : callers) {
            t.join();
        }
        EXPECT_EQ(renewals.load(), 1);
        EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "AKIDNEW"));
    }
}

TEST(renewal_cache, a_failed_renewal_is_logged_and_gives_no_credentials)
{
    auto sink = std::make_shared<kept_warnings>();
    base::logger_registry::add(sink);
    s3_client::renewal_cache cache("STS AssumeRole");
    const auto got =
        cache.get([]() -> credentials { throw s3_client::credentials_unavailable("STS answered with status 403"); });
    base::logger_registry::remove(kept_warnings::sink_name);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"STS AssumeRole could not give credentials: STS answered with status 403"});
}

} // namespace
