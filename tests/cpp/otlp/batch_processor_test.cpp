// The bounded batch queue: batches, intervals, flushes, drops and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "otlp/batch_processor.hpp"

namespace {

using namespace std::chrono_literals;
using processor = otlp::batch_processor<int>;

// Records what the worker exports; can hold the worker inside an export
// until released, and lets a test wait for a number of exported records.
struct recording_exporter {
    // Guards the fields below once the worker runs. function() holds it through an export except
    // while it waits on changed, so a test must not hold it across a call that waits for an
    // export.
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per export call, in call order. Tests that read it directly take mutex first.
    std::vector<std::vector<int>> batches;
    // Set before the processor is built, when no worker can read it yet; release() clears it under
    // the mutex.
    bool hold = false;
    bool inside = false;
    // The answer given to the processor. A refused batch is still recorded in batches, because it
    // is stored before this value is returned.
    bool accept = true;

    // The returned callable captures this, so the recorder has to outlive the processor. Each test
    // declares the recorder first, which makes it the last to be destroyed.
    processor::export_function function()
    {
        return [this](std::vector<int>& batch) {
            std::unique_lock lock(mutex);
            inside = true;
            changed.notify_all();
            // While hold is set, the wait gives up the mutex, so wait_inside() can see inside and
            // release() can get in. With hold clear it returns at once without unlocking, and no
            // other thread ever sees inside as true. The wait has no time limit: a test that sets
            // hold must also call release().
            changed.wait(lock, [&] { return !hold; });
            inside = false;
            batches.push_back(batch);
            changed.notify_all();
            return accept;
        };
    }

    std::size_t exported()
    {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& b : batches) {
            n += b.size();
        }
        return n;
    }

    // Bounded: a hang fails the test instead of blocking it.
    bool wait_for(std::size_t records, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& b : batches) {
                n += b.size();
            }
            // At least, not exactly: the worker may export further batches before the waiting
            // thread wakes.
            return n >= records;
        });
    }

    bool wait_inside(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return inside; });
    }

    void release()
    {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

TEST(batch_processor, a_full_batch_goes_out_at_once_and_the_rest_waits_for_the_interval)
{
    recording_exporter e;
    // The settings are queue capacity, interval and batch size. An hour's interval keeps the timer
    // out of the test, so just a full batch or a flush can cause an export.
    processor p({100, 1h, 4}, e.function());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(p.push(i));
    }
    ASSERT_TRUE(e.wait_for(4));
    // Gives the worker time to send 4 and 5 too early. A slow machine cannot make a correct
    // processor fail here.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(e.exported(), 4u);
    p.force_flush();
    // Locked after the flush has returned: the export callback needs the same mutex, so holding it
    // during the flush would block both threads.
    std::lock_guard lock(e.mutex);
    EXPECT_EQ(e.batches, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5}}));
}

TEST(batch_processor, the_interval_exports_what_waits_without_a_flush)
{
    recording_exporter e;
    processor p({100, 30ms, 50}, e.function());
    p.push(7);
    // One record never fills a batch of 50, so the 30 ms interval is what sends it.
    EXPECT_TRUE(e.wait_for(1, 5s));
}

TEST(batch_processor, a_flush_returns_after_everything_queued_before_it_went_out_in_bounded_batches)
{
    recording_exporter e;
    // 1300 records fit in a queue of 2048 however slowly the worker runs, so none is dropped. With
    // at most 512 in a batch they need three batches or more.
    processor p({2048, 1h, 512}, e.function());
    for (int i = 0; i < 1300; ++i) {
        p.push(i);
    }
    p.force_flush();
    // exported() locks the mutex itself, so it comes before the lock below; std::mutex cannot be
    // locked twice by one thread.
    EXPECT_EQ(e.exported(), 1300u);
    std::lock_guard lock(e.mutex);
    for (const auto& b : e.batches) {
        EXPECT_LE(b.size(), 512u);
    }
    EXPECT_EQ(e.batches.front().front(), 0);
    EXPECT_EQ(e.batches.back().back(), 1299);
}

TEST(batch_processor, a_full_queue_drops_and_counts_without_blocking_the_caller)
{
    recording_exporter e;
    e.hold = true;
    processor p({8, 1h, 2}, e.function());
    p.push(0);
    p.push(1);
    // The worker is stuck in the export of {0, 1}; the queue fills up.
    ASSERT_TRUE(e.wait_inside());
    // A push that blocked would wait for the export: it is let go after a
    // bound no push comes near, and the blocked pushes are then kept.
    std::promise<void> pushed;
    std::thread watchdog([&e, done = pushed.get_future()] {
        if (done.wait_for(20s) == std::future_status::timeout) {
            e.release();
        }
    });
    int kept = 0;
    for (int i = 2; i < 20; ++i) {
        kept += p.push(i) ? 1 : 0;
    }
    // Must come before the join: otherwise the watchdog would sit out its 20 seconds and release
    // the worker before the counts are checked.
    pushed.set_value();
    watchdog.join();
    // Of the 18 pushes, 2 to 9 fill the eight places and 10 to 19 are dropped. The batch {0, 1}
    // inside the export takes up no place in the queue.
    EXPECT_EQ(kept, 8);
    EXPECT_EQ(p.stats().dropped, 10u);
    e.release();
    p.force_flush();
    // The two records held in the export plus the eight that were kept.
    EXPECT_EQ(e.exported(), 10u);
    EXPECT_EQ(p.stats().exported, 10u);
}

TEST(batch_processor, a_refused_export_counts_its_records_as_dropped)
{
    recording_exporter e;
    e.accept = false;
    processor p({100, 1h, 10}, e.function());
    p.push(1);
    p.push(2);
    p.force_flush();
    const auto s = p.stats();
    // Both records fit in one batch of 10, so there is one failed export but two dropped records.
    EXPECT_EQ(s.failed_exports, 1u);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.exported, 0u);
}

TEST(batch_processor, shutdown_exports_what_is_queued_and_later_records_are_dropped)
{
    recording_exporter e;
    processor p({100, 1h, 50}, e.function());
    for (int i = 0; i < 5; ++i) {
        p.push(i);
    }
    p.shutdown();
    EXPECT_EQ(e.exported(), 5u);
    EXPECT_FALSE(p.push(9));
    EXPECT_EQ(p.stats().dropped, 1u);
    // After a shutdown, a flush and a second shutdown must still return, and must export nothing
    // again.
    p.force_flush();
    p.shutdown();
    EXPECT_EQ(e.exported(), 5u);
}

// Several threads record while the worker exports and another thread
// flushes: every record is exported once or counted as dropped.
TEST(batch_processor, concurrent_recording_flushing_and_exporting_loses_nothing_uncounted)
{
    std::atomic<std::uint64_t> exported{0};
    std::atomic<std::uint64_t> sum{0};
    // With room for 256 records and 30000 pushed, drops may happen. The checks at the end hold
    // with or without them.
    processor p({256, 1ms, 32}, [&](std::vector<int>& batch) {
        for (const int v : batch) {
            sum += static_cast<std::uint64_t>(v);
        }
        exported += batch.size();
        return true;
    });
    constexpr int threads = 6;
    constexpr int per_thread = 5000;
    std::atomic<std::uint64_t> kept_sum{0};
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) {
            p.force_flush();
        }
    });
    std::vector<std::thread> recorders;
    for (int t = 0; t < threads; ++t) {
        recorders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Each value from 0 to 29999 occurs once, so the sum can also reveal a lost record
                // made up for by a duplicate, which a count alone would miss.
                const int v = t * per_thread + i;
                if (p.push(v)) {
                    kept_sum += static_cast<std::uint64_t>(v);
                }
            }
        });
    }
    for (auto& r : recorders) {
        r.join();
    }
    // The order matters: recorders first, then the flusher, then shutdown. By the time the
    // statistics are read, nothing is pushing and the queue has been drained.
    done = true;
    flusher.join();
    p.shutdown();
    const auto s = p.stats();
    EXPECT_EQ(s.exported + s.dropped, static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_EQ(exported.load(), s.exported);
    EXPECT_EQ(sum.load(), kept_sum.load());
}

} // namespace
