#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/copy_in_pieces.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;

constexpr std::size_t mib = std::size_t{1} << 20;

class scoped_general_queue {
public:
    explicit scoped_general_queue(std::int32_t threads) : queue_(async::bg_queue(threads))
    {
        async::set_general_bg_queue(queue_);
    }
    ~scoped_general_queue() { async::set_general_bg_queue(async::queue{}); }
    const async::queue& get() const { return queue_; }

private:
    async::queue queue_;
};

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(bytes);
    std::uint32_t state = seed;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// Copies into a destination with guard bytes on both sides; the copy must
// equal the source and leave the guards as they were.
void expect_copied(std::size_t bytes, std::uint32_t seed)
{
    constexpr std::size_t guard = 64;
    const auto source = pattern(bytes, seed);
    std::vector<std::uint8_t> destination(bytes + 2 * guard, 0xA5);
    async::copy_in_pieces(source.data(), destination.data() + guard, bytes);
    EXPECT_EQ(std::memcmp(destination.data() + guard, source.data(), bytes), 0);
    for (std::size_t i = 0; i < guard; ++i) {
        ASSERT_EQ(destination[i], 0xA5) << i;
        ASSERT_EQ(destination[guard + bytes + i], 0xA5) << i;
    }
}

TEST(copy_in_pieces, copies_every_byte_of_every_size_and_nothing_around_it)
{
    const scoped_general_queue pool(4);
    const std::size_t sizes[] = {0, 1, 8 * mib - 1, 8 * mib, 16 * mib + 3, 41 * mib + 7};
    for (const auto bytes : sizes) {
        SCOPED_TRACE(bytes);
        expect_copied(bytes, static_cast<std::uint32_t>(bytes));
    }
}

TEST(copy_in_pieces, copies_without_a_general_queue)
{
    const std::size_t sizes[] = {3, 24 * mib + 1};
    for (const auto bytes : sizes) {
        SCOPED_TRACE(bytes);
        expect_copied(bytes, 7);
    }
}

// Every worker is held on another task: the caller copies every piece
// itself and returns without waiting for the helpers it queued.
TEST(copy_in_pieces, the_caller_copies_alone_while_every_worker_is_busy)
{
    const scoped_general_queue pool(2);
    gate release;
    ASSERT_TRUE(async_test::hold_worker(pool.get(), release));
    ASSERT_TRUE(async_test::hold_worker(pool.get(), release));
    auto copied = std::async(std::launch::async, [] { expect_copied(40 * mib, 3); });
    EXPECT_EQ(copied.wait_for(async_test::bounded), std::future_status::ready);
    release.open();
    copied.get();
}

// On the pool's only worker, the copy needs no other worker.
TEST(copy_in_pieces, a_worker_of_the_general_queue_copies_with_no_other_worker)
{
    const scoped_general_queue pool(1);
    auto done = async::to_std_future(async::run_on_bg_queue(pool.get(), [] {
        expect_copied(33 * mib, 11);
        return true;
    }));
    ASSERT_EQ(done.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// Several callers at once share the pool's workers, each getting its own
// bytes.
TEST(copy_in_pieces, callers_at_once_each_get_their_own_bytes)
{
    const scoped_general_queue pool(3);
    std::vector<std::thread> callers;
    for (std::uint32_t k = 0; k < 4; ++k) {
        callers.emplace_back([k] {
            for (int round = 0; round < 3; ++round) {
                expect_copied(17 * mib + k, k * 31 + static_cast<std::uint32_t>(round));
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
}

} // namespace
