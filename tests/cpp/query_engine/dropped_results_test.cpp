// The dropped results waiting for a query's worker: each is destroyed
// exactly once, by whoever drains or closes, never while the lock is held;
// a full or closed list hands the result back; a forked child destroys none
// of its parent's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "query_engine/results/dropped_results.hpp"

namespace {

using query_engine::dropped_result;
using query_engine::dropped_results;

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

} // namespace
