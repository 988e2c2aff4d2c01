// The end of a task posted to the main queue, which a caller may stop
// waiting for: the task keeps it, and settles it when it has run.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using async_test::gate;
using async_test::scoped_main_queue;

TEST(main_queue_task_end, a_wait_for_it_behind_a_stuck_task_ends_at_its_bound_and_the_task_runs_later)
{
    struct case_ {
        const char* name;
        bool throws;
    };
    for (const auto& c : {case_{"a task that returns", false}, case_{"a task that throws", true}}) {
        SCOPED_TRACE(c.name);
        scoped_main_queue main;
        gate stuck;
        gate release;
        main.get().submit([&] {
            stuck.open();
            static_cast<void>(release.wait());
        });
        ASSERT_TRUE(stuck.wait());
        // A wait that outlived its bound would wait for the stuck task: it is
        // let go at the tests' bound, and the task's end is then seen.
        gate waited;
        std::thread watchdog([&] {
            if (!waited.wait()) {
                release.open();
            }
        });
        auto ran = std::make_shared<gate>();
        {
            auto ended = async::run_on_main_with_end([ran, throws = c.throws] {
                ran->open();
                if (throws) {
                    throw std::runtime_error("cancel failed");
                }
            });
            EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
            waited.open();
            // The waiter goes, as a teardown that waited its bound does.
        }
        watchdog.join();
        release.open();
        EXPECT_TRUE(ran->wait());
        EXPECT_TRUE(main.drain());
    }
}

TEST(main_queue_task_end, settles_when_the_task_has_run)
{
    {
        scoped_main_queue main;
        auto ran = std::make_shared<gate>();
        auto ended = async::run_on_main_with_end([ran] { ran->open(); });
        EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(ran->wait());
    }
    // Without a main queue the task runs on the calling thread.
    bool ran_here = false;
    auto ended = async::run_on_main_with_end([&] { ran_here = true; });
    EXPECT_TRUE(ran_here);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
}

} // namespace
