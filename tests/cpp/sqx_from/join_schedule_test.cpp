// The background merge of two side key caches: its result, its duration
// line and the errors it passes on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/exception.hpp"
#include "async/promise.hpp"
#include "base/logger.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/join_keys.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"
#include "support/process_queues.hpp"

namespace {

using sqx::impl::order_cache;
using test_support::await;

// Builds a side's cache as the merge takes it: each record pairs a key with its row number, and
// positions start as 0, 1, 2 and so on, in step with the records, before sort_positions runs over
// both. For keys {2, 1} the records start as (2, 0) and (1, 1).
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
    // Accepts every level, since the duration line is logged at debug.
    bool wants(int, std::string_view logger) const noexcept override { return logger == "morvenic.sqx"; }
    void log(int level, const std::string&, const std::string& text) override
    {
        // A merge logs from a background worker while the test thread may be reading, so both
        // log() and lines() take the lock.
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
            // Searching backwards from position 0 can match only at the start of the text, so this
            // is a prefix test.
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

// Keeps the sink registered for the life of the object, also when an ASSERT leaves the test early.
// Removal goes by name, and all sinks share one name, so no two of these should be alive at once.
struct kept_log {
    std::shared_ptr<kept_lines> sink = std::make_shared<kept_lines>();
    kept_log() { base::logger_registry::add(sink); }
    ~kept_log() { base::logger_registry::remove(sink->name()); }
};

TEST(schedule_join, merges_both_caches_and_logs_the_time_since_the_keys_started)
{
    kept_log log;
    // A start 250 ms in the past gives the logged time a known lower bound of 0.25 seconds,
    // however fast the merge is.
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
    auto rows = await(sqx::impl::schedule_join(
        async::make_fulfilled_promise(cache_of({std::int64_t{2}, std::int64_t{1}})),
        async::make_fulfilled_promise(cache_of({std::int64_t{1}, std::int64_t{3}})), nullptr, nullptr, 1, start));
    // Stops the test here if the count is wrong, because the lines below index three rows.
    ASSERT_EQ(rows.first.size(), 3u);
    EXPECT_EQ(rows.first[0], 1);
    EXPECT_EQ(rows.second[0], 0);
    // Left row 0 (key 2) has no partner. The missing side is given as 2, the row count of the
    // right side, so one past its last row; the third pair does the same for the left side with
    // key 3.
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
    // Here the merge never gets both inputs: the right side's own error must reach the caller with
    // its type and text unchanged.
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(sqx::impl::schedule_join(
                  async::make_fulfilled_promise(cache_of({std::int64_t{1}})),
                  async::make_error_promise<order_cache>(std::make_exception_ptr(std::runtime_error("side failed"))),
                  nullptr, nullptr, 0, now)),
              "side failed");
    // Here both sides arrive and the merge itself throws, on a text key against an integer key.
    EXPECT_EQ(test_support::failure_text<sqx::parser_error>(sqx::impl::schedule_join(
                  async::make_fulfilled_promise(cache_of({std::string("a")})),
                  async::make_fulfilled_promise(cache_of({std::int64_t{1}})), nullptr, nullptr, 4, now)),
              "Text tensor can't be joined with non-text tensor.");
    EXPECT_TRUE(log.sink->lines().empty());
}

TEST(schedule_join, a_cancelled_run_queues_no_merge_and_a_queued_merge_of_one_merges_nothing)
{
    enum class cancel_at { never, before_the_keys_arrive, while_the_merge_is_queued };
    struct row {
        const char* name;
        cancel_at at;
        int merges;
    };
    // A merge that runs to its end logs one duration line, so the number of lines in the last
    // column shows whether it ran.
    for (const row& c : {row{"uncancelled", cancel_at::never, 1},
                         row{"cancelled before the keys arrive", cancel_at::before_the_keys_arrive, 0},
                         row{"cancelled while the merge is queued", cancel_at::while_the_merge_is_queued, 0}}) {
        SCOPED_TRACE(c.name);
        kept_log log;
        // One worker, which the test keeps busy: the merge waits behind it.
        test_support::process_queues queues(1);
        std::promise<void> unblock;
        auto blocker = unblock.get_future().share();
        // The promise is held by a shared pointer because std::promise cannot be copied, while the
        // task and this test both need to reach it.
        auto busy = std::make_shared<std::promise<void>>();
        auto worker_busy = busy->get_future();
        async::general_bg_queue().submit([blocker, busy] {
            busy->set_value();
            blocker.wait();
        });
        // Waits until the worker has taken the blocking task off the queue. Otherwise that task
        // could itself be the one counted as pending below, and the test would take it for the
        // merge.
        worker_busy.wait();
        // The test and the scheduled join share this one flag, so a later store is seen by a merge
        // that is already queued.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto [left, left_keys] = async::make_promise_handle<order_cache>();
        auto [right, right_keys] = async::make_promise_handle<order_cache>();
        auto rows = sqx::impl::schedule_join(std::move(left_keys), std::move(right_keys), nullptr, nullptr, 0,
                                             std::chrono::steady_clock::now(), cancelled);
        if (c.at == cancel_at::before_the_keys_arrive) {
            // Set before either cache is delivered, so the check made on their arrival is sure to
            // see it.
            cancelled->store(true);
        }
        left.set_value(cache_of({std::int64_t{1}, std::int64_t{2}}));
        right.set_value(cache_of({std::int64_t{2}}));
        // The caches' arrival may reach the merge's start through the main
        // queue: the merge is queued behind the busy worker, or, once the
        // run was cancelled, the result fails without it.
        if (c.at == cancel_at::before_the_keys_arrive) {
            EXPECT_TRUE(test_support::eventually([&] { return rows.is_ready(); }));
            // The worker is still blocked, so a merge that had been queued would still be counted
            // here.
            EXPECT_EQ(async::general_bg_queue().pending_count(), 0u);
        } else {
            // Seeing exactly one pending task proves that the merge is queued before the flag is
            // set below, which is what separates the third case from the second.
            EXPECT_TRUE(test_support::eventually([] { return async::general_bg_queue().pending_count() == 1u; }));
        }
        if (c.at == cancel_at::while_the_merge_is_queued) {
            cancelled->store(true);
        }
        // Frees the only worker, which can then take up the queued merge; awaiting the rows of an
        // uncancelled run before this would never end.
        unblock.set_value();
        if (c.at == cancel_at::never) {
            const auto pairs = await(std::move(rows));
            ASSERT_EQ(pairs.first.size(), 1u);
            // Left keys {1, 2} and right keys {2} share only key 2, found in left row 1 and right
            // row 0.
            EXPECT_EQ(pairs.first[0], 1);
            EXPECT_EQ(pairs.second[0], 0);
        } else {
            // Both cancelled cases end in the same exception, whether the merge was never queued
            // or was queued and then gave up.
            EXPECT_THROW((void)await(std::move(rows)), async::operation_cancelled);
        }
        EXPECT_EQ(static_cast<int>(log.sink->lines().size()), c.merges);
    }
}

} // namespace
