// Batches a consumer let go, freed by the threads preparing the next ones:
// the list is bounded by the prefetcher's queue, a batch it refuses stays
// with its holder, the kept batches are freed on the thread that asks (the
// next batch preparation of a prefetcher, the consumer's look past the last
// batch, or the prefetcher's end), and threads keeping and freeing side by
// side free every batch once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

using bifrost::released_batches;

constexpr std::uint64_t plenty = 5'000'000'000;

// The threads on which the values of tracked batches were freed.
class free_record {
public:
    void freed() noexcept
    {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// A batch of one int64 column holding `value`, whose memory reports to
// `record` on the thread that frees it.
morvenic_core::batch tracked_batch(std::int64_t value, const std::shared_ptr<free_record>& record)
{
    const std::shared_ptr<const std::int64_t> memory(new std::int64_t(value), [record](const std::int64_t* p) {
        record->freed();
        delete p;
    });
    morvenic_core::batch batch;
    batch.columns.push_back(
        {"a",
         nd::adapt_buffer(base::read_buffer(reinterpret_cast<const std::uint8_t*>(memory.get()), sizeof(value), memory),
                          icm::shape{1}, nd::dtype::int64)});
    batch.offset = value;
    return batch;
}

TEST(released_batches, keeps_up_to_its_capacity_and_frees_them_on_the_thread_that_asks)
{
    auto record = std::make_shared<free_record>();
    released_batches released(released_batches::most_kept);
    for (std::size_t i = 0; i < released_batches::most_kept; ++i) {
        auto batch = tracked_batch(static_cast<std::int64_t>(i), record);
        ASSERT_TRUE(released.keep(batch)) << i;
        EXPECT_TRUE(batch.columns.empty()) << i;
    }
    EXPECT_EQ(released.waiting(), released_batches::most_kept);
    // A full list refuses the next batch and leaves it whole with its holder.
    auto refused = tracked_batch(99, record);
    EXPECT_FALSE(released.keep(refused));
    ASSERT_EQ(refused.columns.size(), 1U);
    EXPECT_EQ(refused.columns[0].data.value<std::int64_t>(0), 99);
    EXPECT_TRUE(record->threads().empty());

    std::thread::id freeing;
    std::thread other([&] {
        freeing = std::this_thread::get_id();
        released.free_kept();
    });
    other.join();
    const auto threads = record->threads();
    EXPECT_EQ(threads.size(), released_batches::most_kept);
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, freeing);
    }
    EXPECT_EQ(released.waiting(), 0U);
    // Room again: the refused batch is taken now.
    EXPECT_TRUE(released.keep(refused));
    released.free_kept();
    EXPECT_EQ(record->threads().size(), released_batches::most_kept + 1);
}

using prefetcher_release = with_main_queue;

TEST_F(prefetcher_release, a_batch_let_go_is_freed_by_the_next_preparation_the_end_of_the_pass_or_the_prefetcher)
{
    auto record = std::make_shared<free_record>();
    auto column = std::make_shared<scripted_column>("a", 100);
    auto prefetcher = std::make_unique<bifrost::async_prefetcher>(
        std::make_shared<listed_view>(std::vector<std::shared_ptr<heimdall::column_view>>{column}), false, 10, true,
        bifrost::raw_column_set{}, false, nullptr, plenty);
    const std::weak_ptr<released_batches> released = prefetcher->released();
    auto early = tracked_batch(-1, record);
    ASSERT_TRUE(released.lock()->keep(early));
    // The batches are prepared on the main-queue thread, which frees the
    // batch let go before it; the batches delivered are the rows read.
    prefetcher->start();
    for (std::int64_t first = 0; first < 100; first += 10) {
        EXPECT_EQ(first_column_rows(prefetcher->next()), row_numbers_list(first, first + 10));
    }
    ASSERT_EQ(record->threads().size(), 1U);
    EXPECT_NE(record->threads()[0], std::this_thread::get_id());
    // Let go after the last preparation: freed by the look past the last
    // batch, on the consumer's thread.
    auto late = tracked_batch(-2, record);
    ASSERT_TRUE(released.lock()->keep(late));
    EXPECT_EQ(record->threads().size(), 1U);
    EXPECT_THROW(test_support::await(prefetcher->next_async()), bifrost::stop_iteration);
    ASSERT_EQ(record->threads().size(), 2U);
    EXPECT_EQ(record->threads()[1], std::this_thread::get_id());
    // Let go once the pass is over: freed with the prefetcher.
    auto last = tracked_batch(-3, record);
    ASSERT_TRUE(released.lock()->keep(last));
    prefetcher.reset();
    EXPECT_TRUE(eventually([&] { return released.expired(); }));
    EXPECT_EQ(record->threads().size(), 3U);
}

TEST(released_batches, a_list_keeps_one_to_sixteen_batches_as_its_queue_holds)
{
    const struct {
        std::size_t asked;
        std::size_t kept;
    } cases[] = {{0, 1}, {1, 1}, {5, 5}, {16, 16}, {40, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto record = std::make_shared<free_record>();
        released_batches released(c.asked);
        EXPECT_EQ(released.capacity(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) {
            auto batch = tracked_batch(static_cast<std::int64_t>(i), record);
            EXPECT_TRUE(released.keep(batch)) << i;
        }
        auto over = tracked_batch(-1, record);
        EXPECT_FALSE(released.keep(over));
    }
}

TEST_F(prefetcher_release, a_prefetcher_keeps_no_more_batches_let_go_than_its_queue_holds)
{
    // 100 rows of 8 bytes in batches of 10 with 400 bytes of memory: a
    // budget of 80 bytes, a queue of one batch, so one batch let go waits.
    const auto view = std::make_shared<listed_view>(
        std::vector<std::shared_ptr<heimdall::column_view>>{std::make_shared<scripted_column>("a", 100)});
    const bifrost::async_prefetcher shallow(view, false, 10, true, bifrost::raw_column_set{}, false, nullptr, 400);
    ASSERT_EQ(shallow.state()->plan.queue_depth, 1);
    EXPECT_EQ(shallow.released().lock()->capacity(), 1U);
    const bifrost::async_prefetcher deep(view, false, 10, true, bifrost::raw_column_set{}, false, nullptr, plenty);
    EXPECT_EQ(deep.released().lock()->capacity(), released_batches::most_kept);
}

TEST(released_batches, threads_keeping_and_freeing_side_by_side_free_every_batch_once)
{
    // Four threads let batches go (freeing those the full list refuses)
    // while two free the kept ones, as preparing threads do.
    constexpr int keepers = 4;
    constexpr int per_keeper = 3000;
    auto record = std::make_shared<free_record>();
    released_batches released(4);
    std::atomic<int> keeping{keepers};
    std::vector<std::thread> threads;
    for (int k = 0; k < keepers; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < per_keeper; ++i) {
                auto batch = tracked_batch(k * per_keeper + i, record);
                if (!released.keep(batch)) {
                    EXPECT_EQ(batch.columns.size(), 1U);
                }
            }
            keeping.fetch_sub(1);
        });
    }
    for (int f = 0; f < 2; ++f) {
        threads.emplace_back([&] {
            while (keeping.load() > 0) {
                released.free_kept();
                std::this_thread::yield();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    released.free_kept();
    EXPECT_EQ(released.waiting(), 0U);
    EXPECT_EQ(record->threads().size(), static_cast<std::size_t>(keepers * per_keeper));
}

} // namespace
} // namespace bifrost_test
