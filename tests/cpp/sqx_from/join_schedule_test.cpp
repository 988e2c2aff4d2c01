// The background merge of two side key caches: its result, its duration
// line and the errors it passes on.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "base/logger.hpp"
#include "sqx/exception.hpp"
#include "sqx/join_keys.hpp"
#include "support/await_promise.hpp"

namespace {

using sqx::impl::order_cache;
using test_support::await;

order_cache cache_of(const std::vector<sqx::order_value>& keys)
{
    order_cache cache;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        cache.records.push_back({keys[k], static_cast<long>(k)});
        cache.positions.push_back(static_cast<std::int64_t>(k));
    }
    sqx::impl::sort_positions(cache.records, cache.positions);
    return cache;
}

// Keeps the records of the query logger.
class kept_lines final : public base::logger_adapter {
public:
    std::string name() const override { return "join_schedule_test"; }
    bool wants(int, std::string_view logger) const noexcept override { return logger == "morvenic.sqx"; }
    void log(int level, const std::string&, const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, text);
    }
    // The duration lines only: work that earlier tests left running may log
    // other lines of the query logger meanwhile.
    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<int, std::string>> kept;
        for (const auto& line : lines_) {
            if (line.second.rfind("join duration: ", 0) == 0) {
                kept.push_back(line);
            }
        }
        return kept;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

struct kept_log {
    std::shared_ptr<kept_lines> sink = std::make_shared<kept_lines>();
    kept_log() { base::logger_registry::add(sink); }
    ~kept_log() { base::logger_registry::remove(sink->name()); }
};

TEST(schedule_join, merges_both_caches_and_logs_the_time_since_the_keys_started)
{
    kept_log log;
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
    auto rows = await(sqx::impl::schedule_join(
        async::make_fulfilled_promise(cache_of({std::int64_t{2}, std::int64_t{1}})),
        async::make_fulfilled_promise(cache_of({std::int64_t{1}, std::int64_t{3}})), nullptr, nullptr, 1, start));
    ASSERT_EQ(rows.first.size(), 3u);
    EXPECT_EQ(rows.first[0], 1);
    EXPECT_EQ(rows.second[0], 0);
    EXPECT_EQ(rows.first[1], 0);
    EXPECT_EQ(rows.second[1], 2);
    EXPECT_EQ(rows.first[2], 2);
    EXPECT_EQ(rows.second[2], 1);
    const auto lines = log.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, base::log_level::debug);
    const std::string prefix = "join duration: ";
    ASSERT_EQ(lines[0].second.rfind(prefix, 0), 0u) << lines[0].second;
    EXPECT_GE(std::stod(lines[0].second.substr(prefix.size())), 0.25);
}

TEST(schedule_join, a_failed_side_or_merge_fails_the_join_without_a_duration)
{
    kept_log log;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(sqx::impl::schedule_join(
                  async::make_fulfilled_promise(cache_of({std::int64_t{1}})),
                  async::make_error_promise<order_cache>(std::make_exception_ptr(std::runtime_error("side failed"))),
                  nullptr, nullptr, 0, now)),
              "side failed");
    EXPECT_EQ(test_support::failure_text<sqx::parser_error>(sqx::impl::schedule_join(
                  async::make_fulfilled_promise(cache_of({std::string("a")})),
                  async::make_fulfilled_promise(cache_of({std::int64_t{1}})), nullptr, nullptr, 4, now)),
              "Text tensor can't be joined with non-text tensor.");
    EXPECT_TRUE(log.sink->lines().empty());
}

} // namespace
