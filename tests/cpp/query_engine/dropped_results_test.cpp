// The dropped results waiting for their thread's next query: each is
// destroyed exactly once, by whoever drains or closes, never while the lock
// is held; a full or closed list hands the result back; a forked child
// destroys none of its parent's. Each thread's drops wait on its own list
// and are destroyed on that thread, unless the interpreter's exit closes
// the lists first.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "query_engine/results/dropped_results.hpp"

namespace {

using query_engine::defer_dropped_result;
using query_engine::destroy_results_dropped_here;
using query_engine::dropped_result;
using query_engine::dropped_results;
using query_engine::results_dropped_here;

// Counts its destruction in `destroyed`.
class counted final : public dropped_result {
public:
    explicit counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    ~counted() override { destroyed_.fetch_add(1); }

private:
    std::atomic<int>& destroyed_;
};

std::unique_ptr<dropped_result> make_counted(std::atomic<int>& destroyed)
{
    return std::make_unique<counted>(destroyed);
}

// Records the thread that destroys it.
class noted final : public dropped_result {
public:
    explicit noted(std::thread::id& destroyer) : destroyer_(destroyer) {}
    ~noted() override { destroyer_ = std::this_thread::get_id(); }

private:
    std::thread::id& destroyer_;
};

TEST(dropped_results, holds_up_to_its_capacity_and_hands_back_the_rest)
{
    std::atomic<int> destroyed{0};
    dropped_results results;
    for (std::size_t i = 0; i < dropped_results::capacity; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
    }
    EXPECT_EQ(results.waiting(), dropped_results::capacity);
    auto handed_back = results.defer(make_counted(destroyed));
    ASSERT_NE(handed_back, nullptr);
    EXPECT_EQ(destroyed.load(), 0);
    handed_back.reset();
    EXPECT_EQ(destroyed.load(), 1);

    results.destroy_waiting();
    EXPECT_EQ(destroyed.load(), 1 + static_cast<int>(dropped_results::capacity));
    EXPECT_EQ(results.waiting(), 0U);
    // Room again once drained.
    EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
    EXPECT_EQ(results.waiting(), 1U);
}

TEST(dropped_results, close_destroys_what_waits_and_takes_no_more)
{
    std::atomic<int> destroyed{0};
    dropped_results results;
    EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
    EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
    results.close();
    EXPECT_EQ(destroyed.load(), 2);
    auto refused = results.defer(make_counted(destroyed));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(results.waiting(), 0U);
    refused.reset();
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(dropped_results, the_list_destroys_what_still_waits)
{
    std::atomic<int> destroyed{0};
    {
        dropped_results results;
        EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

// A teardown that drops another result (a result whose dataset held
// another's view) defers it while the drain runs: the drain destroys outside
// the lock, so this neither deadlocks nor loses the inner result.
TEST(dropped_results, a_teardown_may_drop_another_result)
{
    class dropping final : public dropped_result {
    public:
        dropping(dropped_results& results, std::atomic<int>& destroyed, std::atomic<int>& handed_back)
            : results_(results)
            , destroyed_(destroyed)
            , handed_back_(handed_back)
        {
        }
        ~dropping() override
        {
            if (results_.defer(make_counted(destroyed_)) != nullptr) {
                handed_back_.fetch_add(1);
            }
        }

    private:
        dropped_results& results_;
        std::atomic<int>& destroyed_;
        std::atomic<int>& handed_back_;
    };
    std::atomic<int> destroyed{0};
    std::atomic<int> handed_back{0};
    dropped_results results;
    EXPECT_EQ(results.defer(std::make_unique<dropping>(results, destroyed, handed_back)), nullptr);
    results.destroy_waiting();
    EXPECT_EQ(handed_back.load(), 0);
    EXPECT_EQ(results.waiting(), 1U);
    results.destroy_waiting();
    EXPECT_EQ(destroyed.load(), 1);
}

// Many threads drop results while others drain them, as callers and query
// workers do: every result is destroyed exactly once, either by a drain or
// by the thread it was handed back to.
TEST(dropped_results, threads_dropping_and_draining_destroy_each_result_once)
{
    constexpr int droppers = 6;
    constexpr int drainers = 3;
    constexpr int per_dropper = 4000;
    std::atomic<int> destroyed{0};
    std::atomic<int> handed_back{0};
    std::atomic<bool> dropping{true};
    dropped_results results;
    std::vector<std::thread> threads;
    for (int t = 0; t < drainers; ++t) {
        threads.emplace_back([&] {
            while (dropping.load()) {
                results.destroy_waiting();
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> drops;
    for (int t = 0; t < droppers; ++t) {
        drops.emplace_back([&] {
            for (int i = 0; i < per_dropper; ++i) {
                if (results.defer(make_counted(destroyed)) != nullptr) {
                    handed_back.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : drops) {
        t.join();
    }
    dropping.store(false);
    for (auto& t : threads) {
        t.join();
    }
    results.close();
    EXPECT_EQ(destroyed.load(), droppers * per_dropper);
    EXPECT_EQ(results.waiting(), 0U);
}

// The parent's results are left in a forked child: their objects may hold
// locks of threads the child does not have. The child's own drops wait and
// are destroyed as in any process.
TEST(dropped_results, a_forked_child_destroys_none_of_its_parents)
{
    std::atomic<int> destroyed{0};
    dropped_results results;
    EXPECT_EQ(results.defer(make_counted(destroyed)), nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (results.waiting() != 0) {
            code |= 1;
        }
        results.destroy_waiting();
        if (destroyed.load() != 0) {
            code |= 2;
        }
        if (results.defer(make_counted(destroyed)) != nullptr || results.waiting() != 1) {
            code |= 4;
        }
        results.close();
        if (destroyed.load() != 1) {
            code |= 8;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's result still waits here.
    EXPECT_EQ(results.waiting(), 1U);
    results.destroy_waiting();
    EXPECT_EQ(destroyed.load(), 1);
}

// A thread that never ran a query keeps no list of drops: its result is
// handed back to be destroyed where it is dropped. Once the thread runs
// queries its small drops wait, up to the list's room, and its next query
// destroys them there, on that thread.
TEST(results_dropped_here, wait_for_the_threads_next_query_and_are_destroyed_on_it)
{
    std::thread([] {
        std::atomic<int> destroyed{0};
        EXPECT_NE(defer_dropped_result(make_counted(destroyed)), nullptr);
        EXPECT_EQ(results_dropped_here(), 0U);

        destroy_results_dropped_here();
        std::thread::id destroyer;
        EXPECT_EQ(defer_dropped_result(std::make_unique<noted>(destroyer)), nullptr);
        for (std::size_t i = 1; i < dropped_results::capacity; ++i) {
            EXPECT_EQ(defer_dropped_result(make_counted(destroyed)), nullptr);
        }
        EXPECT_NE(defer_dropped_result(make_counted(destroyed)), nullptr);
        EXPECT_EQ(destroyed.load(), 2);
        EXPECT_EQ(results_dropped_here(), dropped_results::capacity);

        destroy_results_dropped_here();
        EXPECT_EQ(destroyer, std::this_thread::get_id());
        EXPECT_EQ(destroyed.load(), 1 + static_cast<int>(dropped_results::capacity));
        EXPECT_EQ(results_dropped_here(), 0U);
    }).join();
}

// Each thread's drops wait on its own list: another thread's query leaves
// them, and a thread that ends destroys what it left, itself.
TEST(results_dropped_here, each_thread_keeps_its_own_and_destroys_them_as_it_ends)
{
    std::atomic<int> destroyed{0};
    std::thread::id destroyer;
    std::thread::id dropper;
    std::thread([&] {
        dropper = std::this_thread::get_id();
        destroy_results_dropped_here();
        EXPECT_EQ(defer_dropped_result(std::make_unique<noted>(destroyer)), nullptr);
        EXPECT_EQ(defer_dropped_result(make_counted(destroyed)), nullptr);
        std::thread([&] {
            destroy_results_dropped_here();
            EXPECT_EQ(results_dropped_here(), 0U);
        }).join();
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(results_dropped_here(), 2U);
    }).join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(destroyer, dropper);
}

// Threads that start, query, drop and end while others do the same: every
// result is destroyed exactly once, by its own thread or where it was handed
// back.
TEST(results_dropped_here, threads_starting_and_ending_destroy_each_result_once)
{
    constexpr int steady = 4;
    constexpr int brief = 40;
    constexpr int per_thread = 2000;
    std::atomic<int> destroyed{0};
    std::atomic<int> dropped{0};
    const auto drop_some = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (i % 3 == 0) {
                destroy_results_dropped_here();
            }
            dropped.fetch_add(1);
            static_cast<void>(defer_dropped_result(make_counted(destroyed)));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < steady; ++t) {
        threads.emplace_back([&] { drop_some(per_thread); });
    }
    threads.emplace_back([&] {
        for (int t = 0; t < brief; ++t) {
            std::thread([&] { drop_some(20); }).join();
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(destroyed.load(), dropped.load());
}

// The interpreter's exit closes every thread's list: what waits is destroyed
// then, and the lists hand every later drop back. Run in a child, which has
// no thread but the forking one: the close holds for the rest of the
// process.
TEST(results_dropped_here, the_exits_close_destroys_what_waits_and_takes_no_more)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        std::atomic<int> destroyed{0};
        destroy_results_dropped_here();
        if (defer_dropped_result(make_counted(destroyed)) != nullptr ||
            defer_dropped_result(make_counted(destroyed)) != nullptr) {
            failed |= 1;
        }
        query_engine::close_dropped_results();
        if (destroyed.load() != 2) {
            failed |= 2;
        }
        destroy_results_dropped_here();
        if (defer_dropped_result(make_counted(destroyed)) == nullptr || results_dropped_here() != 0) {
            failed |= 4;
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
