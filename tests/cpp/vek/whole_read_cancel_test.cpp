/*
 * Pins down what happens to a chunk read shared through chunk_cache when its waiters withdraw. The
 * fixture stores one chunk in memory and reads it through a gated_reader, whose closed gate holds
 * the read in flight so that a withdrawal comes at a known moment. The tests close the gate,
 * request, wait until the read is held, withdraw and reopen, then compare the callbacks, cancelled
 * reads and storage reads. The callbacks report through shared atomic counters, which are polled
 * up to a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/gated_reader.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

std::vector<sample> samples_of(std::uint8_t seed, std::size_t count, std::size_t size)
{
    return patterned_samples(seed, count, size, 13, 5);
}

// One plain chunk of 5 samples of 40 bytes, read through a gate.
struct gated_chunk {
    static constexpr const char* path = "t/chunks/1";
    memory_dataset d{"whole-cancel"};
    std::vector<sample> written = samples_of(3, 5, 40);
    // Built from d, so d must be declared before it. The cache comes last and is therefore
    // destroyed first.
    std::shared_ptr<gated_reader> gate = std::make_shared<gated_reader>(d.reader());
    vek::chunk_cache cache;

    gated_chunk() { d.put(path, former_writer::plain_chunk(written)); }

    // The callback shares ownership of `calls`, so a late answer still has a counter to touch.
    // `into` is a plain pointer, and what it points to must outlive the callback.
    vek::chunk_cache::waiter_token request(const std::shared_ptr<std::atomic<int>>& calls,
                                           std::shared_ptr<const vek::decoded_chunk>* into = nullptr)
    {
        return cache.request(gate, path, {5, 1, 0, 0},
                             [calls, into](std::shared_ptr<const vek::decoded_chunk> c, std::exception_ptr e) {
                                 EXPECT_FALSE(e);
                                 if (into) {
                                     *into = std::move(c);
                                 }
                                 // Counted last, so that a test which has seen the count may read
                                 // the chunk stored just before.
                                 ++*calls;
                             });
    }

    void expect_written(const std::shared_ptr<const vek::decoded_chunk>& chunk) const
    {
        // Returns from this helper only; the calling test goes on.
        ASSERT_TRUE(chunk);
        for (std::int32_t i = 0; i < 5; ++i) {
            const auto span = chunk->sample_span(i);
            EXPECT_EQ(bytes(span.begin(), span.end()), written[static_cast<std::size_t>(i)].data);
        }
    }
};

// Waits (boundedly) until `calls` reaches `count`.
void wait_calls(const std::atomic<int>& calls, int count)
{
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (calls.load() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // Equality also catches a callback that ran too often, as well as one that never came.
    ASSERT_EQ(calls.load(), count);
}

TEST(whole_read_cancel, withdrawing_the_only_waiter_cancels_the_read_and_the_next_request_reads_anew)
{
    gated_chunk f;
    f.gate->close(true);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    const auto token = f.request(dropped);
    EXPECT_NE(token, 0u);
    // Without this wait the withdrawal could come before the read has reached storage, and there
    // would be nothing in flight to cancel.
    f.gate->wait_held(1);
    f.cache.withdraw(gated_chunk::path, token);
    EXPECT_EQ(f.gate->cancelled_reads(), 1u);
    EXPECT_FALSE(f.cache.holds(gated_chunk::path));
    EXPECT_EQ(f.cache.used_bytes(), 0u);
    // The answer that storage gives anyway reaches nobody and is not kept.
    f.gate->open();
    // The absence of a callback cannot be polled for, so a short fixed pause gives a wrong one
    // time to show.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dropped->load(), 0);
    EXPECT_EQ(f.cache.used_bytes(), 0u);

    auto calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<const vek::decoded_chunk> chunk;
    const auto again = f.request(calls, &chunk);
    wait_calls(*calls, 1);
    f.expect_written(chunk);
    EXPECT_EQ(f.gate->priorities().size(), 2u); // a second storage read
    const auto used = f.cache.used_bytes();
    EXPECT_GT(used, 0u);
    // Withdrawing a request already answered, or one never made, changes
    // nothing: the chunk stays held and counted.
    f.cache.withdraw(gated_chunk::path, again);
    // A token that this test was never given.
    f.cache.withdraw(gated_chunk::path, token + 1000);
    EXPECT_TRUE(f.cache.holds(gated_chunk::path));
    EXPECT_EQ(f.cache.used_bytes(), used);
    f.expect_written(chunk);
}

TEST(whole_read_cancel, withdrawing_one_of_two_waiters_leaves_the_read_to_the_other)
{
    // Both orders are tried because the first request starts the read and the second joins it;
    // neither may own it alone.
    for (const bool first_withdrawn : {true, false}) {
        SCOPED_TRACE(first_withdrawn ? "the first withdrawn" : "the second withdrawn");
        gated_chunk f;
        f.gate->close(true);
        auto a = std::make_shared<std::atomic<int>>(0);
        auto b = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<const vek::decoded_chunk> chunk_a;
        std::shared_ptr<const vek::decoded_chunk> chunk_b;
        const auto token_a = f.request(a, &chunk_a);
        const auto token_b = f.request(b, &chunk_b);
        EXPECT_NE(token_a, token_b);
        f.gate->wait_held(1);
        // Through the object that withdraws when it goes.
        f.cache.withdrawal(gated_chunk::path, first_withdrawn ? token_a : token_b).reset();
        EXPECT_EQ(f.gate->cancelled_reads(), 0u);
        f.gate->open();
        auto& kept = first_withdrawn ? *b : *a;
        wait_calls(kept, 1);
        f.expect_written(first_withdrawn ? chunk_b : chunk_a);
        // Read after the kept waiter has been answered, when the shared read has already delivered
        // its result.
        EXPECT_EQ((first_withdrawn ? *a : *b).load(), 0);
        // One storage read for two requests shows that the second joined the first.
        EXPECT_EQ(f.gate->priorities().size(), 1u);
    }
}

// The read in flight keeps what the cache shares with it: the last
// withdrawal still cancels it after the cache itself is gone.
TEST(whole_read_cancel, a_read_outliving_its_cache_is_still_cancelled_by_its_last_withdrawal)
{
    auto f = std::make_unique<gated_chunk>();
    f->gate->close(true);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto withdrawal = f->cache.withdrawal(gated_chunk::path, f->request(calls));
    f->gate->wait_held(1);
    // Copied out because f.reset() destroys the fixture along with its own pointer to the gate.
    const auto gate = f->gate;
    f.reset();
    // The cache is gone by now, so this has to work through the state shared with the read, not
    // through the cache object.
    withdrawal.reset();
    EXPECT_EQ(gate->cancelled_reads(), 1u);
    gate->open();
    EXPECT_EQ(calls->load(), 0);
}

} // namespace
