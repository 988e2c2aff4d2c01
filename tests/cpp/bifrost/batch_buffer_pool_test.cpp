// The loader's pool of batch buffers: buffers handed back are reused by
// size, the list stays bounded, a buffer outliving its pool is freed, a
// loop's pool serves the next loop that starts soon after and is let go
// when none does, and a child forked while loader threads take and hand
// back buffers still does both.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bifrost/batch_buffer_pool.hpp"
#include "support/fork_beside.hpp"

namespace {

using bifrost::batch_buffer_pool;

TEST(batch_buffer_pool, a_buffer_handed_back_is_reused_only_for_its_own_size)
{
    const auto pool = std::make_shared<batch_buffer_pool>();
    auto first = batch_buffer_pool::take(4096, pool);
    std::uint8_t* const address = first.get();
    first.reset();
    EXPECT_EQ(pool->kept(), 1U);

    // Another size gets fresh memory and leaves the kept buffer alone.
    auto other = batch_buffer_pool::take(1024, pool);
    EXPECT_NE(other.get(), address);
    EXPECT_EQ(pool->kept(), 1U);

    auto again = batch_buffer_pool::take(4096, pool);
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(pool->kept(), 0U);

    // A buffer of no bytes still has an address of its own.
    auto empty = batch_buffer_pool::take(0, pool);
    EXPECT_NE(empty.get(), nullptr);
}

// Sizes on both sides of the heap's bound for blocks served by the system
// allocator: each is written whole, handed back, reused whole at the same
// address with its bytes as written, and freed at last with no pool to go
// back to. A block freed through the wrong heap, or a reused one shorter
// than asked, fails under the sanitizers or corrupts the heap here.
TEST(batch_buffer_pool, buffers_of_every_size_are_reused_whole_and_freed_by_their_own_heap)
{
    const std::uint64_t sizes[] = {
        1, 4096, 512 * 1024, (std::uint64_t{32} << 20) - 1, std::uint64_t{32} << 20, (std::uint64_t{33} << 20) + 7};
    for (const auto bytes : sizes) {
        auto pool = std::make_shared<batch_buffer_pool>();
        auto first = batch_buffer_pool::take(bytes, pool);
        std::memset(first.get(), 0x5a, bytes);
        std::uint8_t* const address = first.get();
        first.reset();
        auto again = batch_buffer_pool::take(bytes, pool);
        ASSERT_EQ(again.get(), address) << bytes;
        EXPECT_EQ(again.get()[0], 0x5a) << bytes;
        EXPECT_EQ(again.get()[bytes - 1], 0x5a) << bytes;
        std::memset(again.get(), 0x33, bytes);
        pool.reset();
        again.reset();
    }
}

TEST(batch_buffer_pool, keeps_at_most_its_bound_and_frees_the_rest)
{
    const auto pool = std::make_shared<batch_buffer_pool>();
    std::vector<std::shared_ptr<std::uint8_t>> held;
    for (std::size_t i = 0; i < batch_buffer_pool::kept_buffers + 5; ++i) {
        held.push_back(batch_buffer_pool::take(64, pool));
    }
    held.clear();
    EXPECT_EQ(pool->kept(), batch_buffer_pool::kept_buffers);
}

TEST(batch_buffer_pool, a_buffer_that_outlives_its_pool_is_freed)
{
    auto pool = std::make_shared<batch_buffer_pool>();
    auto buffer = batch_buffer_pool::take(256, pool);
    std::memset(buffer.get(), 7, 256);
    pool.reset();
    // Freed with no pool to go back to; the leak and address checkers of
    // the sanitizer builds see any fault here.
    buffer.reset();
}

// Loader threads take buffers of a few sizes, fill them with a pattern of
// their own, and hand them back from another thread than the one that took
// them, as a batch dropped by Python is; the last ones outlive the pool.
// Every buffer must hold its taker's pattern whole until it is let go: a
// buffer handed to two takers at once, or reused shorter than asked, shows
// as another thread's bytes (and as a race under the thread sanitizer).
TEST(batch_buffer_pool, threads_taking_and_handing_back_buffers_never_share_one)
{
    constexpr int takers = 4;
    constexpr int rounds = 400;
    constexpr std::uint64_t sizes[] = {4096, 131072, 524288};
    auto pool = std::make_shared<batch_buffer_pool>();
    std::mutex handed_mutex;
    std::vector<std::shared_ptr<std::uint8_t>> handed;
    std::atomic<int> corrupt{0};
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        // Drops what the takers hand over, as the thread freeing a batch.
        while (!done.load()) {
            std::vector<std::shared_ptr<std::uint8_t>> taken;
            {
                std::lock_guard lock(handed_mutex);
                taken.swap(handed);
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const auto bytes = sizes[(t + r) % 3];
                auto buffer = batch_buffer_pool::take(bytes, pool);
                const auto mark = static_cast<std::uint8_t>(t * 31 + r);
                std::memset(buffer.get(), mark, bytes);
                std::this_thread::yield();
                const std::uint8_t* const begin = buffer.get();
                const std::uint8_t* const end = begin + bytes;
                if (std::find_if(begin, end, [mark](std::uint8_t b) { return b != mark; }) != end) {
                    ++corrupt;
                }
                std::lock_guard lock(handed_mutex);
                handed.push_back(std::move(buffer));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    done.store(true);
    dropper.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_LE(pool->kept(), batch_buffer_pool::kept_buffers);
    // The buffers still handed over are freed after their pool.
    pool.reset();
    handed.clear();
}

// The pool waiting for the next loop is process-wide: each test starts
// with none waiting.
void take_any_waiting_pool()
{
    static_cast<void>(batch_buffer_pool::for_new_loop());
}

// A rest no stall of a busy machine outlasts, for the tests of what the
// next loop takes: only a take or a later pool ends the wait.
constexpr std::int64_t long_rest_ms = 10 * 60 * 1000;

TEST(batch_buffer_pool, the_next_loop_takes_the_pool_a_loop_left_with_its_buffers)
{
    take_any_waiting_pool();
    auto pool = batch_buffer_pool::for_new_loop();
    auto kept = batch_buffer_pool::take(4096, pool);
    std::uint8_t* const kept_address = kept.get();
    kept.reset();
    // A batch Python still holds when its loop ends hands its buffer back
    // to the pool waiting.
    auto held = batch_buffer_pool::take(8192, pool);
    std::uint8_t* const held_address = held.get();
    batch_buffer_pool* const left = pool.get();
    batch_buffer_pool::leave_for_next_loop(std::move(pool), long_rest_ms);
    held.reset();

    auto next = batch_buffer_pool::for_new_loop();
    ASSERT_EQ(next.get(), left);
    EXPECT_EQ(next->kept(), 2U);
    EXPECT_EQ(batch_buffer_pool::take(4096, next).get(), kept_address);
    EXPECT_EQ(batch_buffer_pool::take(8192, next).get(), held_address);

    // Taken once: a loop starting beside it gets a pool of its own.
    const auto beside = batch_buffer_pool::for_new_loop();
    EXPECT_NE(beside.get(), left);
    EXPECT_EQ(beside->kept(), 0U);
}

TEST(batch_buffer_pool, a_pool_left_replaces_the_one_waiting_which_is_let_go)
{
    take_any_waiting_pool();
    auto first = batch_buffer_pool::for_new_loop();
    auto second = batch_buffer_pool::for_new_loop();
    ASSERT_NE(first, second);
    const std::weak_ptr<batch_buffer_pool> first_seen = first;
    batch_buffer_pool* const second_address = second.get();
    batch_buffer_pool::leave_for_next_loop(std::move(first), long_rest_ms);
    batch_buffer_pool::leave_for_next_loop(std::move(second), long_rest_ms);
    EXPECT_TRUE(first_seen.expired());
    EXPECT_EQ(batch_buffer_pool::for_new_loop().get(), second_address);
    // No pool is left for nothing.
    batch_buffer_pool::leave_for_next_loop(nullptr);
    EXPECT_EQ(batch_buffer_pool::for_new_loop()->kept(), 0U);
}

TEST(batch_buffer_pool, a_pool_no_loop_takes_is_let_go_with_its_buffers)
{
    take_any_waiting_pool();
    auto pool = batch_buffer_pool::for_new_loop();
    batch_buffer_pool::take(524288, pool).reset();
    const std::weak_ptr<batch_buffer_pool> seen = pool;
    batch_buffer_pool::leave_for_next_loop(std::move(pool));
    // Let go on the timer's thread after its rest; the wait ends as soon
    // as it is, and gives up only long after any machine would have.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!seen.expired() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen.expired());
    EXPECT_EQ(batch_buffer_pool::for_new_loop()->kept(), 0U);
}

// Loops start and end on several threads at once, each using its pool's
// buffers as a loop does, while the pools they leave are let go by their
// timers or taken by the next loops. No pool may serve two loops at once
// (it shows as a pool found in use, and its buffers as another loop's
// bytes), and under the thread sanitizer no access may race.
TEST(batch_buffer_pool, loops_starting_and_ending_on_several_threads_never_share_a_pool)
{
    take_any_waiting_pool();
    constexpr int loops = 6;
    constexpr int rounds = 300;
    std::mutex in_use_mutex;
    std::set<const batch_buffer_pool*> in_use;
    std::atomic<int> shared{0};
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < loops; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto pool = batch_buffer_pool::for_new_loop();
                {
                    std::lock_guard lock(in_use_mutex);
                    if (!in_use.insert(pool.get()).second) {
                        ++shared;
                    }
                }
                const auto mark = static_cast<std::uint8_t>(t * 41 + r);
                std::vector<std::shared_ptr<std::uint8_t>> batches;
                for (int b = 0; b < 3; ++b) {
                    batches.push_back(batch_buffer_pool::take(16384, pool));
                    std::memset(batches.back().get(), mark, 16384);
                }
                std::this_thread::yield();
                for (const auto& batch : batches) {
                    const std::uint8_t* const begin = batch.get();
                    const std::uint8_t* const end = begin + 16384;
                    if (std::find_if(begin, end, [mark](std::uint8_t v) { return v != mark; }) != end) {
                        ++corrupt;
                    }
                }
                // The last batch is still held when the loop ends.
                auto still_held = std::move(batches.back());
                batches.clear();
                {
                    std::lock_guard lock(in_use_mutex);
                    in_use.erase(pool.get());
                }
                batch_buffer_pool::leave_for_next_loop(std::move(pool));
                still_held.reset();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_LE(batch_buffer_pool::for_new_loop()->kept(), batch_buffer_pool::kept_buffers);
}

TEST(batch_buffer_pool, a_child_forked_beside_loader_threads_hands_back_and_takes_buffers)
{
    const auto pool = std::make_shared<batch_buffer_pool>();
    // Inherited by every child, which lets it go there.
    auto inherited = std::make_shared<std::shared_ptr<std::uint8_t>>(batch_buffer_pool::take(512, pool));
    const auto outcome = test_support::fork_beside(
        [&] {
            // The pool's lock is taken twice per turn, so forks often catch
            // one of these threads holding it.
            auto buffer = batch_buffer_pool::take(512, pool);
            buffer.get()[0] = 1;
        },
        [&] {
            inherited->reset();
            auto buffer = batch_buffer_pool::take(512, pool);
            std::memset(buffer.get(), 3, 512);
            buffer.reset();
            return pool->kept() >= 1;
        });
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_GT(outcome.parent_calls, 0U);
}

// Children forked while loops start and end on the parent's threads, so
// that forks often catch one of them holding the lock of the pool waiting
// for the next loop: each child still takes a pool (the one inherited
// waiting, or a new one) and its buffers. The child leaves no pool itself:
// that sets a timer, whose thread a child under the thread sanitizer may
// not start.
TEST(batch_buffer_pool, a_child_forked_beside_loops_starting_and_ending_takes_a_pool)
{
    take_any_waiting_pool();
    const auto outcome = test_support::fork_beside(
        [] {
            auto pool = batch_buffer_pool::for_new_loop();
            batch_buffer_pool::take(512, pool).reset();
            batch_buffer_pool::leave_for_next_loop(std::move(pool));
        },
        [] {
            auto pool = batch_buffer_pool::for_new_loop();
            auto buffer = batch_buffer_pool::take(512, pool);
            std::memset(buffer.get(), 5, 512);
            buffer.reset();
            return pool->kept() >= 1;
        });
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_GT(outcome.parent_calls, 0U);
    take_any_waiting_pool();
}

} // namespace
