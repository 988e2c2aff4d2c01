/*
 * Checks that a detached promise's failure is logged, and that draining with a timeout reports and
 * cancels whatever is still unfinished.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::captured_log;

// Matches whole messages, not parts of them.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(detach, failures_of_detached_promises_are_logged_and_unfinished_ones_drained)
{
    captured_log log;
    auto [late_producer, late] = async::make_promise_handle<int>();
    auto [never_producer, never] = async::make_promise_handle<int>();
    async::detach(std::move(late));
    async::detach(std::move(never));
    // The next detach prunes the finished ones.
    late_producer.set_exception(std::make_exception_ptr(std::runtime_error("lost write")));
    async::detach(async::make_fulfilled_promise(1));
    EXPECT_TRUE(contains(log.messages(), "Exception on detached promise: lost write"));

    // One promise is never completed, so this wait is bound to run out.
    async::drain_detached_promises(std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(log.messages(), "Detached promises did not complete within timeout."));
    EXPECT_TRUE(never_producer.is_cancelled());
    for (const auto& line : log.lines()) {
        // rfind from position 0 tests for a prefix, which skips the timeout message and checks
        // logger and level on failure lines alone.
        if (line.message.rfind("Exception on detached promise", 0) == 0) {
            EXPECT_EQ(line.logger, "morvenic.async");
            EXPECT_EQ(line.level, 3);
        }
    }
}

} // namespace
