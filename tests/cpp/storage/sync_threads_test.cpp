// The threads kept for the local writers' syncs: a run shares its items out
// to the caller and the kept threads at once, and returns only when every
// call that took part has returned.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/local/sync_threads.hpp"

namespace {

// Items taken from a shared counter, each done once; what a flush's syncs do.
struct shared_items {
    explicit shared_items(std::size_t count) : done(count) {}

    void work()
    {
        for (auto i = next.fetch_add(1); i < done.size(); i = next.fetch_add(1)) {
            done[i].fetch_add(1);
        }
    }

    std::atomic<std::size_t> next{0};
    std::vector<std::atomic<int>> done;
};

TEST(sync_threads, items_run_on_the_caller_and_the_kept_threads_at_once)
{
    // Each item waits (up to a bound) until three are under way together.
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most_in_flight = 0;
    std::atomic<std::size_t> next{0};
    storage::impl::run_on_sync_threads(2, [&] {
        for (auto i = next.fetch_add(1); i < 3; i = next.fetch_add(1)) {
            std::unique_lock lock(mutex);
            ++in_flight;
            most_in_flight = std::max(most_in_flight, in_flight);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return most_in_flight >= 3; });
            --in_flight;
        }
    });
    EXPECT_EQ(most_in_flight, 3);
    EXPECT_EQ(in_flight, 0);
}

TEST(sync_threads, a_run_returns_once_every_call_that_took_part_has_returned)
{
    struct row {
        std::size_t helpers;
        std::size_t items;
    };
    // More helpers than items: the late ones find nothing left.
    const row table[] = {{0, 3}, {1, 1}, {4, 1}, {3, 40}, {15, 16}};
    for (const auto& r : table) {
        SCOPED_TRACE(::testing::Message() << r.helpers << " helpers, " << r.items << " items");
        shared_items items(r.items);
        std::atomic<int> running{0};
        std::atomic<int> calls{0};
        storage::impl::run_on_sync_threads(r.helpers, [&] {
            calls.fetch_add(1);
            running.fetch_add(1);
            items.work();
            running.fetch_sub(1);
        });
        EXPECT_EQ(running.load(), 0);
        EXPECT_GE(calls.load(), 1);
        EXPECT_LE(calls.load(), static_cast<int>(r.helpers) + 1);
        for (std::size_t i = 0; i < r.items; ++i) {
            EXPECT_EQ(items.done[i].load(), 1) << i;
        }
    }
}

// Back-to-back runs from threads taking turns (as flushes take the flush
// lock), with helper counts that grow and shrink: every item of every run is
// done once, within its run.
TEST(sync_threads, runs_back_to_back_from_several_threads_do_each_item_once)
{
    constexpr int rounds = 300;
    std::mutex turn;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < rounds; ++round) {
                const auto helpers = static_cast<std::size_t>((round * 7 + c) % 9);
                const auto count = static_cast<std::size_t>(1 + (round * 5 + c) % 12);
                std::lock_guard lock(turn);
                shared_items items(count);
                storage::impl::run_on_sync_threads(helpers, [&] { items.work(); });
                for (std::size_t i = 0; i < count; ++i) {
                    if (items.done[i].load() != 1) {
                        wrong.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
