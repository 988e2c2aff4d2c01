// A prefetcher sharing its preparation with the background pool: the pool's
// helpers are the only task of the runs they are asked for, so batches come
// while the main-queue thread is busy, a helper the pool drops unrun ends
// its batches cancelled, and resets from other threads leave every batch
// right.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/exception.hpp"
#include "base/read_buffer.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "bifrost/exceptions.hpp"
#include "bifrost/released_batches.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "prefetch_support.hpp"
#include "support/await_promise.hpp"

namespace bifrost_test {
namespace {

using test_support::await;

constexpr std::uint64_t plenty = 5'000'000'000;

// The main queue of `with_main_queue` and a background pool of the test's
// own with two threads; the previous pool is restored afterwards.
class prefetcher_pool : public with_main_queue {
protected:
    void SetUp() override
    {
        with_main_queue::SetUp();
        previous_pool_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
    }
    void TearDown() override
    {
        // Helpers still running finish before their pool is dropped.
        for (int i = 0; i < 2; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::general_bg_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        async::set_general_bg_queue(previous_pool_);
        with_main_queue::TearDown();
    }

private:
    async::queue previous_pool_;
};

std::shared_ptr<listed_view> one_column(std::int64_t rows)
{
    return std::make_shared<listed_view>(
        std::vector<std::shared_ptr<heimdall::column_view>>{std::make_shared<scripted_column>("a", rows)});
}

// Holds every thread of the pool in a task until released.
class pool_gate {
public:
    explicit pool_gate(int threads)
    {
        for (int i = 0; i < threads; ++i) {
            auto entered = std::make_shared<std::promise<void>>();
            auto held = entered->get_future();
            async::general_bg_queue().submit([entered, open = open_] {
                entered->set_value();
                open.wait();
            });
            held.wait();
        }
    }
    ~pool_gate() { opener_.set_value(); }
    pool_gate(const pool_gate&) = delete;
    pool_gate& operator=(const pool_gate&) = delete;

private:
    std::promise<void> opener_;
    std::shared_future<void> open_ = opener_.get_future().share();
};

TEST_F(prefetcher_pool, every_batch_comes_in_order_while_the_main_queue_thread_is_busy)
{
    // 95 rows in batches of 10 with a queue of 40: the whole pass is
    // requested as runs that the pool's helpers prepare alone.
    bifrost::async_prefetcher prefetcher(one_column(95), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    main_queue_gate gate;
    prefetcher.start();
    for (std::int64_t first = 0; first < 95; first += 10) {
        auto taken = prefetcher.next_async();
        ASSERT_TRUE(eventually([&] { return taken.is_ready(); })) << first;
        const auto batch = await(std::move(taken));
        EXPECT_EQ(batch.offset, first);
        EXPECT_EQ(first_column_rows(batch), row_numbers_list(first, std::min<std::int64_t>(first + 10, 95)));
    }
    EXPECT_THROW(await(prefetcher.next_async()), bifrost::stop_iteration);
}

TEST_F(prefetcher_pool, a_run_whose_helper_the_pool_drops_ends_cancelled_and_the_next_pass_reads_every_batch)
{
    auto a = std::make_shared<scripted_column>("a", 40);
    bifrost::async_prefetcher prefetcher(
        std::make_shared<listed_view>(std::vector<std::shared_ptr<heimdall::column_view>>{a}), false, 10, true, {},
        false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    {
        pool_gate gate(2);
        prefetcher.start();
        async::general_bg_queue().clear();
    }
    for (int i = 0; i < 4; ++i) {
        auto taken = prefetcher.next_async();
        ASSERT_TRUE(eventually([&] { return taken.is_ready() || taken.is_cancelled(); })) << i;
        EXPECT_THROW(await(std::move(taken)), async::operation_cancelled) << i;
    }
    EXPECT_THROW(await(prefetcher.next_async()), bifrost::stop_iteration);
    EXPECT_TRUE(a->requests().empty());
    // Nothing dropped keeps the state, and a new pass is read whole.
    EXPECT_TRUE(eventually([&] { return prefetcher.state().use_count() == 1; }));
    prefetcher.reset();
    prefetcher.start();
    for (std::int64_t first = 0; first < 40; first += 10) {
        EXPECT_EQ(first_column_rows(prefetcher.next()), row_numbers_list(first, first + 10));
    }
}

TEST_F(prefetcher_pool, batches_stay_right_while_helpers_and_the_loop_prepare_and_other_threads_reset_and_release)
{
    // Pool helpers and the loop prepare the batches of runs requested
    // together, while a second thread resets the prefetcher at random
    // moments and a third takes batches of a second prefetcher over the
    // same view and lets it go half way through each pass. Every batch
    // delivered holds its own rows, and nothing is left alive at the end.
    const auto view = one_column(2000);
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    std::weak_ptr<bifrost::async_prefetcher::impl> released_state;
    {
        bifrost::async_prefetcher prefetcher(view, false, 10, true, {}, false, nullptr, plenty);
        ASSERT_EQ(prefetcher.state()->plan.queue_depth, 40);
        prefetcher.share_preparation_with_pool();
        state = prefetcher.state();
        std::atomic<bool> done{false};
        std::thread resetter([&] {
            for (int i = 0; i < 200 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 400));
                prefetcher.reset();
            }
        });
        std::atomic<int> wrong{0};
        std::thread releaser([&] {
            for (int pass = 0; pass < 30 && !done.load(); ++pass) {
                auto other = std::make_unique<bifrost::async_prefetcher>(
                    view, false, 10, true, bifrost::raw_column_set{}, false, nullptr, plenty);
                other->share_preparation_with_pool();
                released_state = other->state();
                other->start();
                for (int k = 0; k < 1 + pass % 7; ++k) {
                    const auto batch = other->next();
                    if (first_column_rows(batch) != row_numbers_list(batch.offset, batch.offset + 10)) {
                        ++wrong;
                    }
                }
                other.reset();
            }
        });
        std::int64_t delivered = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (delivered < 3000 && std::chrono::steady_clock::now() < deadline) {
            prefetcher.start();
            try {
                // Batch by batch in turn the loop prepares any batch no
                // thread has claimed, only its own, or its own first and
                // then any (as the Python loop does); the row it is told its
                // batch begins at is the batch's.
                std::int64_t first = -1;
                auto taken = prefetcher.next_async(first);
                const auto mode = delivered % 3;
                if (mode != 0) {
                    while (!taken.is_ready() && prefetcher.prepare_ahead(first)) {
                    }
                }
                while (mode != 1 && !taken.is_ready() && prefetcher.prepare_ahead()) {
                }
                const auto batch = await(std::move(taken));
                ASSERT_EQ(batch.offset, first);
                ASSERT_EQ(batch.offset % 10, 0);
                ASSERT_EQ(first_column_rows(batch), row_numbers_list(batch.offset, batch.offset + 10));
                ++delivered;
            } catch (const bifrost::stop_iteration&) {
                prefetcher.reset();
            } catch (const async::operation_cancelled&) {
                // Taken just before the other thread's reset cancelled it.
                prefetcher.reset();
            }
        }
        done.store(true);
        resetter.join();
        releaser.join();
        EXPECT_GE(delivered, 3000);
        EXPECT_EQ(wrong.load(), 0);
        prefetcher.reset();
    }
    EXPECT_TRUE(eventually([&] { return state.expired() && released_state.expired(); }));
}

// A batch of `rows` int64 values whose memory, once the batch is freed,
// is let go only when `open` is ready: the thread freeing it says so
// through `entered`, then waits there.
morvenic_core::batch batch_freed_only_after(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> open,
                                            std::int64_t rows)
{
    auto values = std::make_shared<std::vector<std::int64_t>>(static_cast<std::size_t>(rows));
    std::shared_ptr<const void> owner(values.get(), [values, entered, open](const void*) mutable {
        entered->set_value();
        open.wait();
        values.reset();
    });
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values->data());
    morvenic_core::batch batch;
    batch.columns.push_back(
        {"a", nd::adapt_buffer(base::read_buffer(bytes, values->size() * sizeof(std::int64_t), std::move(owner)),
                               icm::shape{rows}, nd::dtype::int64)});
    return batch;
}

TEST_F(prefetcher_pool, a_helper_held_up_freeing_a_batch_let_go_holds_no_batch_the_loop_waits_for)
{
    // The loop lets a batch go whose freeing does not end until the test
    // says so; the pool helper asked for the pass frees it before its first
    // batch and is held there. The loop, preparing what no thread has
    // claimed while it waits, gets every batch in order meanwhile: the held
    // helper claimed none.
    bifrost::async_prefetcher prefetcher(one_column(200), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    auto entered = std::make_shared<std::promise<void>>();
    auto freeing = entered->get_future();
    std::promise<void> opener;
    const std::shared_future<void> open = opener.get_future().share();
    {
        auto held = batch_freed_only_after(entered, open, 4);
        ASSERT_TRUE(prefetcher.released().lock()->keep(held));
    }
    prefetcher.start();
    ASSERT_EQ(freeing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::int64_t first = 0;
    for (; first < 200; first += 10) {
        auto taken = prefetcher.next_async();
        if (!eventually([&] {
                while (!taken.is_ready() && prefetcher.prepare_ahead()) {
                }
                return taken.is_ready();
            })) {
            break;
        }
        const auto batch = await(std::move(taken));
        EXPECT_EQ(batch.offset, first);
        EXPECT_EQ(first_column_rows(batch), row_numbers_list(first, first + 10));
    }
    opener.set_value();
    ASSERT_EQ(first, 200) << "no batch came from row " << first << " while a helper was held up freeing";
    EXPECT_THROW(await(prefetcher.next_async()), bifrost::stop_iteration);
}

TEST_F(prefetcher_pool, batches_come_in_order_each_read_once_while_the_helpers_are_slow_and_the_loop_prepares_too)
{
    // Pool helpers that stall on some of their batches, as threads taken
    // off the processor do, and a loop that prepares the batches no thread
    // has claimed while it waits (as the Python loop does): each batch is
    // read by one thread only, none is left out, and they come in order.
    struct slowness {
        const char* name;
        int every;
        int micros;
        // The loop prepares the batch it waits for first, when no thread
        // has begun it, and then (unless `own_only`) the later batches no
        // thread has claimed.
        bool own_first;
        bool own_only;
    };
    for (const auto& [name, every, micros, own_first, own_only] :
         {slowness{"every third batch", 3, 2000, false, false}, slowness{"every batch", 1, 300, false, false},
          slowness{"one batch in seven", 7, 5000, false, false},
          slowness{"every third batch, the loop's own only", 3, 2000, true, true},
          slowness{"every batch, the loop's own only", 1, 300, true, true},
          slowness{"every third batch, the loop's own first", 3, 2000, true, false},
          slowness{"every batch, the loop's own first", 1, 300, true, false}}) {
        SCOPED_TRACE(name);
        auto a = std::make_shared<scripted_column>("a", 1000);
        const auto loop_thread = std::this_thread::get_id();
        a->set_responder([=](const range_request& r) {
            if (std::this_thread::get_id() != loop_thread && (r.begin / 10) % every == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(micros));
            }
            return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
        });
        bifrost::async_prefetcher prefetcher(
            std::make_shared<listed_view>(std::vector<std::shared_ptr<heimdall::column_view>>{a}), false, 10, true, {},
            false, nullptr, plenty);
        prefetcher.share_preparation_with_pool();
        prefetcher.start();
        for (std::int64_t first = 0; first < 1000; first += 10) {
            std::int64_t row = -1;
            auto taken = prefetcher.next_async(row);
            ASSERT_EQ(row, first);
            while (own_first && !taken.is_ready() && prefetcher.prepare_ahead(row)) {
            }
            while (!own_only && !taken.is_ready() && prefetcher.prepare_ahead()) {
            }
            const auto batch = await(std::move(taken));
            ASSERT_EQ(batch.offset, first);
            ASSERT_EQ(first_column_rows(batch), row_numbers_list(first, first + 10));
        }
        EXPECT_THROW(await(prefetcher.next_async()), bifrost::stop_iteration);
        std::vector<std::int64_t> begins;
        for (const auto& r : a->requests()) {
            begins.push_back(r.begin);
        }
        std::sort(begins.begin(), begins.end());
        std::vector<std::int64_t> expected;
        for (std::int64_t first = 0; first < 1000; first += 10) {
            expected.push_back(first);
        }
        EXPECT_EQ(begins, expected);
    }
}

} // namespace
} // namespace bifrost_test
