/*
 * Checks the log lines that a span writes and the way queued work takes over the trace of the
 * thread that queued it. The span tests capture the log, let a holder live through a scope and
 * compare the START line and the finish line. The trace tests read test_support::active_trace as a
 * visible mark: a provider makes a snapshot when work is queued, and the task returns the mark it
 * ran under. The provider is shared by the whole process, so a test that installs one also removes
 * it before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "base/span.hpp"
#include "base/trace_context.hpp"
#include "support/marking_trace.hpp"
#include "test_support.hpp"

namespace {

using async_test::captured_log;

TEST(logging_span, logs_start_and_one_finish_line)
{
    captured_log log;
    {
        base::logging_span_holder span("morvenic", "Opening dataset");
        // The holder's destructor still runs at the closing brace; the count of two lines below
        // shows that it adds nothing after an explicit end().
        span.end();
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Opening dataset... START");
    EXPECT_EQ(lines[0].logger, "morvenic");
    EXPECT_EQ(lines[0].level, 0);
    // rfind with position 0 matches only at the start of the message, so this is a prefix test;
    // the elapsed time after it varies from run to run.
    EXPECT_EQ(lines[1].message.rfind("Opening dataset... DONE in ", 0), 0u);
    EXPECT_EQ(lines[1].message.back(), 's');
    EXPECT_EQ(lines[1].level, 0);

    {
        // Without end() the destructor writes the finish line, so this scope adds two lines to the
        // two already captured.
        base::logging_span_holder span("morvenic.storage", "Build indexes");
    }
    EXPECT_EQ(log.lines().size(), 4u);
}

// A span that ends in failure says so: marked failed, or left by an
// exception; once ended, nothing changes its line.
TEST(logging_span, a_failure_ends_with_a_failed_line)
{
    struct row {
        const char* name;
        std::function<void()> run;
        // Prefixes of the lines expected after START. Their number is checked too, so a second
        // finish line fails the case.
        std::vector<std::string> finish_lines;
    };
    const std::vector<row> rows = {
        {"marked failed",
         [] {
             base::logging_span_holder span("morvenic", "Opening dataset");
             span.fail();
             // The repeated call must not write a second FAILED line.
             span.fail();
         },
         {"Opening dataset... FAILED in "}},
        {"left by an exception",
         [] {
             try {
                 base::logging_span_holder span("morvenic", "Opening dataset");
                 throw std::runtime_error("refused");
             } catch (const std::runtime_error&) {
             }
         },
         {"Opening dataset... FAILED in "}},
        {"ended, then marked failed",
         [] {
             base::logging_span_holder span("morvenic", "Opening dataset");
             span.end();
             span.fail();
         },
         {"Opening dataset... DONE in "}},
        {"begun while an exception is in flight",
         [] {
             // The destructor runs while the exception thrown below unwinds the stack, so the span
             // both begins and ends with that exception in flight. It must finish as DONE: only an
             // exception raised after the span began marks it failed. The number of uncaught
             // exceptions is 1 at both ends here, against 0 and then 1 in the "left by an
             // exception" case.
             struct in_unwinding {
                 ~in_unwinding() { base::logging_span_holder span("morvenic", "Opening dataset"); }
             };
             try {
                 in_unwinding guard;
                 throw std::runtime_error("refused");
             } catch (const std::runtime_error&) {
             }
         },
         {"Opening dataset... DONE in "}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        captured_log log;
        r.run();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1 + r.finish_lines.size());
        EXPECT_EQ(lines[0].message, "Opening dataset... START");
        for (std::size_t i = 0; i < r.finish_lines.size(); ++i) {
            EXPECT_EQ(lines[1 + i].message.rfind(r.finish_lines[i], 0), 0u) << lines[1 + i].message;
        }
    }
}

TEST(logging_span, elapsed_time_is_whole_milliseconds)
{
    // The time is cut, not rounded: 999999 ns is just short of a millisecond and gives 0ms. Long
    // times keep the unit, so 1.7 seconds reads 1700ms.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {125000000, "125ms"}, {1700000000, "1700ms"}, {999999, "0ms"}, {0, "0ms"}};
    for (const auto& [ns, text] : cases) {
        EXPECT_EQ(base::impl::format_elapsed(ns), text);
    }
}

TEST(trace_context, queued_work_runs_under_the_context_captured_when_it_was_queued)
{
    async::bg_queue q(1);
    EXPECT_EQ(base::capture_trace_context(), nullptr);
    EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(q, [] { return test_support::active_trace; })).get(), 0);

    std::atomic<int> current{7};
    // The provider reads current at each capture, so the value at the moment of queuing decides
    // the mark. It refers to a local variable and therefore has to be removed before the test
    // ends.
    base::install_trace_context_provider([&]() -> base::trace_context_ptr {
        return std::make_shared<test_support::marking_trace_snapshot>(current.load());
    });
    auto under_7 = async::run_on_bg_queue(q, [] { return test_support::active_trace; });
    // Changed after the first task was queued and before the second. The first must still report 7
    // even if the worker has not started it yet.
    current = 8;
    std::atomic<int> continuation_trace{-1};
    auto p = async::run_on_bg_queue(q, [] { return test_support::active_trace; });
    auto future = async::to_std_future(p);
    // Removed before either result is read: a snapshot already taken belongs to its task and does
    // not need the provider any more.
    base::remove_trace_context_provider();

    EXPECT_EQ(async::to_std_future(std::move(under_7)).get(), 7);
    EXPECT_EQ(future.get(), 8);
    EXPECT_EQ(base::capture_trace_context(), nullptr);
    // Running tasks under 7 and 8 must leave the mark of the queuing thread untouched.
    EXPECT_EQ(test_support::active_trace, 0);
}

// Work queued in the scope of "no trace" runs under no trace however the
// queuing thread is traced; without a snapshot of "no trace" installed the
// scope changes nothing.
TEST(trace_context, work_queued_under_no_trace_runs_outside_the_callers_trace)
{
    async::bg_queue q(1);
    // Queues a task, waits for it and returns the mark the worker saw, so each call tells what the
    // calling thread hands on at that moment.
    const auto queued_trace = [&q] {
        return async::to_std_future(async::run_on_bg_queue(q, [] { return test_support::active_trace; })).get();
    };
    struct case_ {
        const char* name;
        bool installs_no_trace;
        int expected;
    };
    const case_ cases[] = {{"with a snapshot of no trace", true, 0}, {"without one", false, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider snapshots the mark of the thread that queues. The second argument is what
        // the "no trace" scope activates; with a null one the scope has nothing to switch to, and
        // the task still sees 7.
        base::install_trace_context_provider(
            [] { return std::make_shared<test_support::marking_trace_snapshot>(test_support::active_trace); },
            c.installs_no_trace ? std::make_shared<test_support::marking_trace_snapshot>(0) : nullptr);
        {
            // The returned guard must stay in a named variable, since the trace is active only as
            // long as the guard lives.
            const auto traced = base::activate_trace_context(std::make_shared<test_support::marking_trace_snapshot>(7));
            ASSERT_EQ(queued_trace(), 7);
            {
                const auto untraced = base::activate_no_trace_context();
                EXPECT_EQ(queued_trace(), c.expected);
            }
            // The caller's trace is back once the scope ends.
            EXPECT_EQ(queued_trace(), 7);
        }
        base::remove_trace_context_provider();
        EXPECT_EQ(test_support::active_trace, 0);
    }
    // With no provider the scope is empty.
    EXPECT_FALSE(base::activate_no_trace_context());
}

// Threads leaving their trace while another installs and removes the
// provider: each scope either changes nothing or makes "no trace" current,
// and the thread's own trace is back when it ends.
TEST(trace_context, no_trace_scopes_beside_installs_and_removals)
{
    std::atomic<bool> stop{false};
    std::thread installer([&stop] {
        for (int i = 0; i < 2000; ++i) {
            base::install_trace_context_provider(
                [] { return std::make_shared<test_support::marking_trace_snapshot>(test_support::active_trace); },
                std::make_shared<test_support::marking_trace_snapshot>(0));
            base::remove_trace_context_provider();
        }
        stop = true;
    });
    std::vector<std::thread> leaving;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        leaving.emplace_back([&stop, &wrong, t] {
            // The marks run from 1 to 4, one for each thread, so none can be mistaken for the 0 of
            // "no trace".
            const auto traced =
                base::activate_trace_context(std::make_shared<test_support::marking_trace_snapshot>(t + 1));
            while (!stop) {
                {
                    const auto untraced = base::activate_no_trace_context();
                    const auto seen = test_support::active_trace;
                    // Both values are right, depending on whether the provider was installed when
                    // the scope began. For t = 2 that allows 0 and 3; a 1 would be another
                    // thread's mark.
                    if (seen != 0 && seen != t + 1) {
                        ++wrong;
                    }
                    // The result does not matter; the call is there to run the provider while the
                    // installer replaces and removes it.
                    static_cast<void>(base::capture_trace_context());
                }
                if (test_support::active_trace != t + 1) {
                    ++wrong;
                }
            }
        });
    }
    // The installer goes first because it sets stop, which ends the loops of the other threads.
    installer.join();
    for (auto& thread : leaving) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(base::capture_trace_context(), nullptr);
}

} // namespace
