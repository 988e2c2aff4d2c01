// The parallel-query queue bounds how many runs start at once, not how many
// run: a started run frees its worker at once.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sqx/compile/exception.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/flow/query_counter.hpp"
#include "support/await_promise.hpp"

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// Holds starts inside the queue until opened.
class gate {
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_for_waiting(int n)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    int waiting()
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(query_queue, sizes_the_queue_and_bounds_only_the_start_of_each_run)
{
    // The queue, once made, lives as long as the process: a repeated run of
    // this program meets it here already.
    const std::int32_t before = sqx::max_num_parallel_queries();
    std::thread::id started_on;
    if (before == 0) {
        // Without the queue a run starts on the calling thread, and what the
        // start throws leaves the call.
        auto direct = sqx::start_query([&] {
            started_on = std::this_thread::get_id();
            return async::make_fulfilled_promise(view_ptr());
        });
        EXPECT_EQ(started_on, std::this_thread::get_id());
        EXPECT_EQ(test_support::await(std::move(direct)), nullptr);
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([] {
                      (void)sqx::start_query(
                          []() -> async::promise<view_ptr> { throw std::runtime_error("bad FROM"); });
                  }),
                  "bad FROM");
    }

    for (const int refused : {0, -1}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(test_support::thrown_text<sqx::exception>([&] { sqx::set_max_num_parallel_queries(refused); }),
                  "The number of parallel queries must be at least 1.");
        EXPECT_EQ(sqx::max_num_parallel_queries(), before);
    }

    sqx::set_max_num_parallel_queries(2);
    EXPECT_EQ(sqx::max_num_parallel_queries(), 2);

    // Runs whose computation is still pending do not hold a worker: many
    // more than two start.
    std::vector<async::handle_base<view_ptr>> computations;
    std::mutex computations_mutex;
    std::vector<async::promise<view_ptr>> running;
    for (int i = 0; i < 6; ++i) {
        running.push_back(sqx::start_query([&] {
            auto [handle, computation] = async::make_promise_handle<view_ptr>();
            std::lock_guard guard(computations_mutex);
            computations.push_back(handle);
            return std::move(computation);
        }));
    }
    // Two starts that block hold both workers; a third waits for one.
    gate held;
    std::vector<async::promise<view_ptr>> blocked;
    for (int i = 0; i < 3; ++i) {
        blocked.push_back(sqx::start_query([&] {
            EXPECT_NE(std::this_thread::get_id(), started_on);
            held.wait();
            return async::make_fulfilled_promise(view_ptr());
        }));
    }
    held.wait_for_waiting(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held.waiting(), 2);
    {
        std::lock_guard guard(computations_mutex);
        EXPECT_EQ(computations.size(), 6U);
        for (auto& c : computations) {
            c.set_value(view_ptr());
        }
    }
    for (auto& r : running) {
        EXPECT_EQ(test_support::await(std::move(r)), nullptr);
    }
    held.open();
    for (auto& b : blocked) {
        EXPECT_EQ(test_support::await(std::move(b)), nullptr);
    }
    EXPECT_EQ(held.waiting(), 3);

    // A start that throws on the queue fails the run's promise.
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(
                  sqx::start_query([]() -> async::promise<view_ptr> { throw std::runtime_error("bad FROM"); })),
              "bad FROM");

    sqx::set_max_num_parallel_queries(4);
    EXPECT_EQ(sqx::max_num_parallel_queries(), 4);
}

// A cancel reaches the run whichever step it meets: a start still queued
// never runs, and a cancel that comes while the start runs cancels the run
// the start then hands on, at once rather than when the run ends.
TEST(query_queue, a_cancel_reaches_a_queued_start_and_the_run_a_running_start_hands_on)
{
    // One worker: a run queued behind another starts only after it.
    sqx::set_max_num_parallel_queries(1);
    const auto settled = [] { return async::make_fulfilled_promise(view_ptr()); };

    gate held;
    async::handle_base<view_ptr> handed_on;
    auto running = sqx::start_query([&] {
        held.wait();
        auto [handle, computation] = async::make_promise_handle<view_ptr>();
        handed_on = handle;
        return std::move(computation);
    });
    std::atomic<bool> queued_ran{false};
    auto queued = sqx::start_query([&] {
        queued_ran = true;
        return async::make_fulfilled_promise(view_ptr());
    });
    held.wait_for_waiting(1);
    queued.cancel();
    running.cancel();
    held.open();
    // The next run starts once the worker is free, after the first start
    // has handed its run on.
    EXPECT_EQ(test_support::await(sqx::start_query(settled)), nullptr);
    EXPECT_FALSE(queued_ran.load());
    ASSERT_TRUE(static_cast<bool>(handed_on.data()));
    EXPECT_TRUE(handed_on.is_cancelled());
    // The queue goes on serving runs.
    EXPECT_EQ(test_support::await(sqx::start_query(settled)), nullptr);
}

// After the sizing test: in a run of the whole program the queue exists
// from then on.
TEST(query_queue, a_refused_from_item_throws_without_the_queue_and_fails_the_run_with_it)
{
    auto statement = sqx::impl::parse_query("SELECT * FROM a NATURAL JOIN b", false);
    const auto* root = statement.get();
    auto executor = sqx::executor::make(root, std::move(statement), "q", nullptr, sqx::options{}, {});
    if (sqx::max_num_parallel_queries() == 0) {
        EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { (void)executor->run(); }),
                  "NATURAL JOIN is not supported.");
    }
    sqx::set_max_num_parallel_queries(2);
    EXPECT_EQ(test_support::failure_text<sqx::parser_error>(executor->run()), "NATURAL JOIN is not supported.");
}

// A forked child has only the forking thread: its runs go through a fresh
// queue of the parent's size instead of one whose workers are gone, and the
// counter a run touches is not left locked by a parent thread.
TEST(query_queue, a_forked_child_runs_queries_through_a_fresh_queue_of_the_same_size)
{
    sqx::set_max_num_parallel_queries(3);
    const auto start = [] {
        sqx::count_query(true);
        return async::make_fulfilled_promise(view_ptr());
    };
    EXPECT_EQ(test_support::await(sqx::start_query(start)), nullptr);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int code = 0;
        try {
            if (sqx::max_num_parallel_queries() != 3) {
                code = 2;
            } else {
                auto done = async::to_std_future(sqx::start_query(start));
                code = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready && done.get() == nullptr
                           ? 0
                           : 3;
            }
        } catch (...) {
            code = 4;
        }
        std::_Exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
