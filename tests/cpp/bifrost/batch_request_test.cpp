// One batch: every column of the view requested for one row range at one
// priority, prepared on the main-queue thread, joined in the view's order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/exception.hpp"
#include "base/trace_context.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "bifrost/exceptions.hpp"
#include "prefetch_support.hpp"
#include "support/await_promise.hpp"
#include "support/marking_trace.hpp"

namespace bifrost_test {
namespace {

using test_support::await;

using batch_requests = with_main_queue;

constexpr std::uint64_t plenty = 5'000'000'000;

std::shared_ptr<listed_view> view_of(const std::vector<std::shared_ptr<scripted_column>>& columns)
{
    return std::make_shared<listed_view>(
        std::vector<std::shared_ptr<heimdall::column_view>>(columns.begin(), columns.end()));
}

TEST_F(batch_requests, raw_columns_arrive_as_stored_bytes_and_the_others_decoded_with_the_context)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    auto b = std::make_shared<scripted_column>("b", 10);
    std::shared_ptr<nd::array_allocator> context = std::make_shared<passed_along_context>();
    bifrost::async_prefetcher prefetcher(view_of({a, b}), false, 10, true, {"b", "no such column"}, false, context,
                                         plenty);
    prefetcher.start();
    const auto batch = prefetcher.next();
    ASSERT_EQ(batch.columns.size(), 2u);
    EXPECT_EQ(batch.columns[0].name, "a");
    EXPECT_EQ(batch.columns[1].name, "b");
    EXPECT_EQ(batch.offset, 0);
    EXPECT_EQ(int_values(batch.columns[1].data), row_numbers_list(0, 10));
    ASSERT_EQ(a->requests().size(), 1u);
    ASSERT_EQ(b->requests().size(), 1u);
    EXPECT_FALSE(a->requests()[0].raw);
    EXPECT_EQ(a->requests()[0].context, context);
    EXPECT_TRUE(b->requests()[0].raw);
}

TEST_F(batch_requests, earlier_batches_carry_larger_priorities)
{
    auto a = std::make_shared<scripted_column>("a", 1000);
    auto b = std::make_shared<scripted_column>("b", 1000);
    bifrost::async_prefetcher prefetcher(view_of({a, b}), false, 100, true, {}, false, nullptr, plenty);
    prefetcher.start();
    for (std::int64_t k = 0; k < 10; ++k) {
        EXPECT_EQ(prefetcher.next().offset, k * 100);
    }
    for (const auto& column : {a, b}) {
        const auto requests = column->requests();
        ASSERT_EQ(requests.size(), 10u);
        for (const auto& r : requests) {
            SCOPED_TRACE(r.begin);
            EXPECT_EQ(r.end, r.begin + 100);
            EXPECT_EQ(r.priority, (1000 - r.begin) * 1000);
        }
    }
    EXPECT_EQ(a->requests().front().priority, 1000000);
    EXPECT_EQ(a->requests().back().priority, 100000);
}

TEST_F(batch_requests, priority_falls_from_a_million_with_the_first_row)
{
    struct priority_case {
        std::int64_t rows;
        std::int64_t begin;
        std::uint32_t priority;
    };
    const std::vector<priority_case> cases = {
        {1000, 0, 1000000},
        {1000, 900, 100000},
        {1000, 999, 1000},
        {3, 1, 666666},
        // Views this long must not overflow the product.
        {20'000'000'000'000, 0, 1000000},
        {20'000'000'000'000, 10'000'000'000'000, 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " at " + std::to_string(c.begin));
        auto a = std::make_shared<scripted_column>("a", c.rows, nd::dtype::int64, 0, 8);
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 1, true, {}, false, nullptr, plenty);
        EXPECT_EQ(prefetcher.state()->batch_priority(c.begin), c.priority);
    }
}

TEST_F(batch_requests, are_prepared_on_the_main_queue_thread)
{
    std::thread::id main_thread;
    on_main_queue([&] { main_thread = std::this_thread::get_id(); });
    auto a = std::make_shared<scripted_column>("a", 10);
    std::mutex mutex;
    std::vector<std::thread::id> seen;
    a->set_responder([&](const range_request& r) {
        std::lock_guard lock(mutex);
        seen.push_back(std::this_thread::get_id());
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 3, true, {}, false, nullptr, plenty);
    prefetcher.start();
    for (int i = 0; i < 4; ++i) {
        prefetcher.next();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& id : seen) {
        EXPECT_EQ(id, main_thread);
    }
}

TEST_F(batch_requests, keep_the_view_order_whatever_order_the_reads_finish_in)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    auto b = std::make_shared<scripted_column>("b", 10);
    auto c = std::make_shared<scripted_column>("c", 10);
    pending_reads reads;
    for (const auto& column : {a, b, c}) {
        column->set_responder(reads.responder());
    }
    bifrost::async_prefetcher prefetcher(view_of({a, b, c}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.start();
    auto batch = prefetcher.next_async();
    ASSERT_TRUE(eventually([&] { return reads.count() == 3; }));
    reads.fulfil(2);
    reads.fulfil(0);
    EXPECT_FALSE(batch.is_ready());
    reads.fulfil(1);
    const auto joined = await(std::move(batch));
    ASSERT_EQ(joined.columns.size(), 3u);
    EXPECT_EQ(joined.columns[0].name, "a");
    EXPECT_EQ(joined.columns[1].name, "b");
    EXPECT_EQ(joined.columns[2].name, "c");
}

TEST_F(batch_requests, one_failing_column_fails_the_batch_and_cancels_the_others)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    auto b = std::make_shared<scripted_column>("b", 10);
    auto c = std::make_shared<scripted_column>("c", 10);
    pending_reads reads;
    for (const auto& column : {a, b, c}) {
        column->set_responder(reads.responder());
    }
    bifrost::async_prefetcher prefetcher(view_of({a, b, c}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.start();
    auto batch = prefetcher.next_async();
    ASSERT_TRUE(eventually([&] { return reads.count() == 3; }));
    reads.fail(1, "column b is unreadable");
    EXPECT_EQ(test_support::failure_text<read_failure>(std::move(batch)), "column b is unreadable");
    // The join cancels the other reads right after it has failed.
    EXPECT_TRUE(eventually([&] { return reads.cancelled(0) && reads.cancelled(2); }));
}

// How a scripted column answers its range read.
enum class answer { at_once, later, failed_at_once };

TEST_F(batch_requests, columns_read_at_once_or_later_join_into_the_same_batch_and_a_failure_at_once_fails_it)
{
    struct row {
        const char* label;
        std::vector<answer> answers;
        // The failure the batch ends with; empty when it delivers.
        std::string failure;
    };
    const std::vector<row> cases = {
        {"every column at once", {answer::at_once, answer::at_once, answer::at_once}, ""},
        {"one column later", {answer::at_once, answer::later, answer::at_once}, ""},
        {"every column later", {answer::later, answer::later, answer::later}, ""},
        {"one column fails at once", {answer::at_once, answer::failed_at_once, answer::at_once}, "column 1 failed"},
        {"a column later, another fails at once",
         {answer::later, answer::failed_at_once, answer::at_once},
         "column 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        pending_reads reads;
        std::vector<std::shared_ptr<scripted_column>> columns;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            auto column = std::make_shared<scripted_column>(std::string(1, static_cast<char>('a' + i)), 30);
            const auto how = c.answers[i];
            if (how == answer::later) {
                column->set_responder(reads.responder());
            } else if (how == answer::failed_at_once) {
                column->set_responder([i](const range_request&) {
                    return async::make_error_promise<nd::array>(
                        std::make_exception_ptr(read_failure("column " + std::to_string(i) + " failed")));
                });
            }
            columns.push_back(std::move(column));
        }
        bifrost::async_prefetcher prefetcher(view_of(columns), false, 10, true, {}, false, nullptr, plenty);
        auto batch = bifrost::async_prefetcher::impl::request_batch(prefetcher.state(), 10, 20);
        if (!c.failure.empty()) {
            EXPECT_EQ(test_support::failure_text<read_failure>(std::move(batch)), c.failure);
            continue;
        }
        const auto later = static_cast<std::size_t>(std::count(c.answers.begin(), c.answers.end(), answer::later));
        ASSERT_TRUE(eventually([&] { return reads.count() == later; }));
        for (std::size_t i = 0; i < later; ++i) {
            EXPECT_FALSE(batch.is_ready());
            reads.fulfil(i);
        }
        const auto joined = await(std::move(batch));
        EXPECT_EQ(joined.offset, 10);
        ASSERT_EQ(joined.columns.size(), columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(joined.columns[i].name, columns[i]->name());
            EXPECT_EQ(int_values(joined.columns[i].data),
                      (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
        }
    }
}

TEST_F(batch_requests, a_range_outside_a_column_fails_the_batch_with_the_columns_error)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    auto view = view_of({a});
    bifrost::async_prefetcher prefetcher(view, false, 5, true, {}, false, nullptr, plenty);
    auto batch = bifrost::async_prefetcher::impl::request_batch(prefetcher.state(), 5, 20);
    EXPECT_EQ(test_support::failure_text<std::out_of_range>(std::move(batch)), "range outside the column");
}

TEST_F(batch_requests, cancelled_before_its_task_runs_reads_nothing_and_ends_cancelled)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 5, true, {}, false, nullptr, plenty);
    std::weak_ptr<bifrost::async_prefetcher::impl> state = prefetcher.state();
    {
        main_queue_gate gate;
        auto batch = bifrost::async_prefetcher::impl::request_batch(prefetcher.state(), 0, 5);
        EXPECT_GT(state.use_count(), 1);
        batch.cancel();
        EXPECT_TRUE(batch.is_cancelled());
        EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
    }
    on_main_queue([] {});
    EXPECT_TRUE(a->requests().empty());
    // The dropped task gave its reference to the state back.
    EXPECT_EQ(state.use_count(), 1);
}

TEST_F(batch_requests, cancelled_while_reading_cancels_the_column_reads)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    auto b = std::make_shared<scripted_column>("b", 10);
    pending_reads reads;
    a->set_responder(reads.responder());
    b->set_responder(reads.responder());
    bifrost::async_prefetcher prefetcher(view_of({a, b}), false, 10, true, {}, false, nullptr, plenty);
    auto batch = bifrost::async_prefetcher::impl::request_batch(prefetcher.state(), 0, 10);
    ASSERT_TRUE(eventually([&] { return reads.count() == 2; }));
    // Once the task has handed over its reads, cancelling reaches them.
    on_main_queue([] {});
    reads.fulfil(0);
    batch.cancel();
    EXPECT_TRUE(reads.cancelled(1));
    EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
}

TEST_F(batch_requests, cancelled_while_preparing_ends_at_once_and_lets_issued_reads_finish)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    pending_reads reads;
    auto issue = reads.responder();
    std::promise<void> entered;
    std::promise<void> go;
    auto resume = go.get_future().share();
    a->set_responder([&, resume](const range_request& r) {
        auto read = issue(r);
        entered.set_value();
        resume.wait();
        return read;
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    auto batch = bifrost::async_prefetcher::impl::request_batch(prefetcher.state(), 0, 10);
    entered.get_future().wait();
    batch.cancel();
    EXPECT_TRUE(batch.is_cancelled());
    go.set_value();
    on_main_queue([] {});
    EXPECT_FALSE(reads.cancelled(0));
    reads.fulfil(0);
    EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
}

TEST(whole_view_batch, joins_every_column_over_the_given_range_with_its_first_row)
{
    auto a = std::make_shared<scripted_column>("a", 7);
    auto b = std::make_shared<scripted_column>("b", 7);
    const auto view = view_of({a, b});
    const auto batch = await(bifrost::request_view_batch(*view, 0, 7, 1000000, {"a"}, nullptr));
    ASSERT_EQ(batch.columns.size(), 2u);
    EXPECT_EQ(batch.offset, 0);
    EXPECT_EQ(int_values(batch.columns[0].data), row_numbers_list(0, 7));
    EXPECT_EQ(int_values(batch.columns[1].data), row_numbers_list(0, 7));
    EXPECT_TRUE(a->requests().at(0).raw);
    EXPECT_FALSE(b->requests().at(0).raw);
    EXPECT_EQ(b->requests().at(0).priority, 1000000);
    const auto empty = std::make_shared<listed_view>(std::vector<std::shared_ptr<heimdall::column_view>>{});
    EXPECT_TRUE(await(bifrost::request_view_batch(*empty, 0, 0, 0, {}, nullptr)).columns.empty());
}

} // namespace
} // namespace bifrost_test

namespace bifrost_test {
namespace {

TEST_F(batch_requests, requested_together_each_batch_is_cancelled_on_its_own)
{
    // Four batches prepared by one task: the second is cancelled before the
    // task runs, the third while its read is under way. The others deliver
    // their rows, the second is never read and the third's read is cancelled.
    auto a = std::make_shared<scripted_column>("a", 40);
    pending_reads reads;
    const auto later = reads.responder();
    a->set_responder([&later](const range_request& r) {
        return r.begin == 20 ? later(r) : async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    std::vector<async::promise<morvenic_core::batch>> batches;
    {
        main_queue_gate gate;
        batches = bifrost::async_prefetcher::impl::request_batches(prefetcher.state(),
                                                                   {{0, 10}, {10, 20}, {20, 30}, {30, 40}});
        ASSERT_EQ(batches.size(), 4u);
        EXPECT_TRUE(batches[1].cancel());
        EXPECT_TRUE(batches[1].is_cancelled());
    }
    ASSERT_TRUE(eventually([&] { return reads.count() == 1; }));
    on_main_queue([] {});
    batches[2].cancel();
    EXPECT_TRUE(reads.cancelled(0));
    EXPECT_THROW(await(std::move(batches[2])), async::operation_cancelled);
    for (const std::size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        const auto batch = await(std::move(batches[i]));
        EXPECT_EQ(batch.offset, static_cast<std::int64_t>(i) * 10);
        EXPECT_EQ(int_values(batch.columns.at(0).data), int_values(row_numbers(batch.offset, batch.offset + 10)));
    }
    std::vector<std::int64_t> requested;
    for (const auto& r : a->requests()) {
        requested.push_back(r.begin);
    }
    EXPECT_EQ(requested, (std::vector<std::int64_t>{0, 20, 30}));
}

TEST_F(batch_requests, requested_together_and_dropped_by_the_main_queue_every_batch_ends_cancelled)
{
    auto a = std::make_shared<scripted_column>("a", 30);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    std::vector<async::promise<morvenic_core::batch>> batches;
    {
        main_queue_gate gate;
        batches = bifrost::async_prefetcher::impl::request_batches(prefetcher.state(), {{0, 10}, {10, 20}, {20, 30}});
        async::current_main_queue().clear();
    }
    for (auto& batch : batches) {
        EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
    }
    EXPECT_TRUE(a->requests().empty());
    EXPECT_EQ(prefetcher.state().use_count(), 1);
}

} // namespace
} // namespace bifrost_test

namespace bifrost_test {
namespace {

std::vector<std::int64_t> requested_begins(const scripted_column& column)
{
    std::vector<std::int64_t> begins;
    for (const auto& r : column.requests()) {
        begins.push_back(r.begin);
    }
    return begins;
}

// The batches of ten rows `taken` over `a`'s 35 rows each hold their own
// rows, and `a` was asked for each range once, in row order.
void expect_batches_of_ten_in_row_order(std::vector<async::promise<morvenic_core::batch>>& taken,
                                        const scripted_column& a)
{
    for (std::size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        const auto batch = await(std::move(taken[i]));
        const auto first = static_cast<std::int64_t>(i) * 10;
        EXPECT_EQ(batch.offset, first);
        EXPECT_EQ(first_column_rows(batch), row_numbers_list(first, std::min<std::int64_t>(first + 10, 35)));
    }
    EXPECT_EQ(requested_begins(a), (std::vector<std::int64_t>{0, 10, 20, 30}));
}

TEST_F(batch_requests, a_waiting_consumer_prepares_in_row_order_the_batches_the_main_queue_has_not_begun)
{
    // The main queue is held, so every batch of the run is prepared by the
    // calling thread: each once, in row order, and the main-queue task that
    // runs afterwards finds nothing left to prepare.
    auto a = std::make_shared<scripted_column>("a", 35);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    a->set_responder([&](const range_request& r) {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    std::vector<async::promise<morvenic_core::batch>> taken;
    {
        main_queue_gate gate;
        prefetcher.start();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(prefetcher.prepare_ahead());
            EXPECT_EQ(requested_begins(*a).size(), static_cast<std::size_t>(i + 1));
        }
        EXPECT_FALSE(prefetcher.prepare_ahead());
        for (int i = 0; i < 4; ++i) {
            taken.push_back(prefetcher.next_async());
            EXPECT_TRUE(taken.back().is_ready());
        }
    }
    on_main_queue([] {});
    expect_batches_of_ten_in_row_order(taken, *a);
    std::lock_guard lock(mutex);
    for (const auto& id : threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST_F(batch_requests, a_consumer_waiting_for_one_batch_prepares_that_batch_and_none_after_it)
{
    // The main queue is held, so nothing is prepared but what the consumer
    // prepares. Waiting for the batch at row `first`, it may prepare that
    // batch and no later one; the rows each batch is handed out with are
    // those of the batch, and stay as they are at the end of the rows.
    auto a = std::make_shared<scripted_column>("a", 35);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    std::vector<async::promise<morvenic_core::batch>> taken;
    {
        main_queue_gate gate;
        prefetcher.start();
        for (const std::int64_t first : {0, 10, 20, 30}) {
            SCOPED_TRACE(first);
            std::int64_t row = -1;
            taken.push_back(prefetcher.next_async(row));
            EXPECT_EQ(row, first);
            EXPECT_FALSE(taken.back().is_ready());
            // Rows before the batch: nothing begins there any more.
            EXPECT_FALSE(prefetcher.prepare_ahead(first - 1));
            EXPECT_TRUE(prefetcher.prepare_ahead(first));
            EXPECT_TRUE(taken.back().is_ready());
            EXPECT_FALSE(prefetcher.prepare_ahead(first + 9));
            EXPECT_EQ(requested_begins(*a).size(), taken.size());
        }
        std::int64_t row = -1;
        EXPECT_THROW(await(prefetcher.next_async(row)), bifrost::stop_iteration);
        EXPECT_EQ(row, -1);
    }
    on_main_queue([] {});
    expect_batches_of_ten_in_row_order(taken, *a);
    // A new pass hands its batches out from row 0 again.
    prefetcher.reset();
    {
        main_queue_gate gate;
        prefetcher.start();
        std::int64_t row = -1;
        auto first = prefetcher.next_async(row);
        EXPECT_EQ(row, 0);
        EXPECT_TRUE(prefetcher.prepare_ahead(row));
        EXPECT_EQ(first_column_rows(await(std::move(first))), row_numbers_list(0, 10));
    }
}

TEST_F(batch_requests, a_waiting_consumer_leaves_cancelled_and_reset_batches_unread)
{
    struct row {
        const char* label;
        // Batches cancelled before the consumer prepares; -1: the
        // prefetcher is reset instead; -2: the main queue drops the run.
        std::vector<int> cancelled;
        std::vector<std::int64_t> read;
    };
    const std::vector<row> cases = {
        {"the second batch cancelled", {1}, {0, 20, 30}},
        {"the first and the last cancelled", {0, 3}, {10, 20}},
        {"reset", {-1}, {}},
        {"dropped by the main queue", {-2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto a = std::make_shared<scripted_column>("a", 40);
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
        std::vector<async::promise<morvenic_core::batch>> taken;
        {
            main_queue_gate gate;
            prefetcher.start();
            if (c.cancelled == std::vector<int>{-1}) {
                prefetcher.reset();
            } else if (c.cancelled == std::vector<int>{-2}) {
                for (int i = 0; i < 4; ++i) {
                    taken.push_back(prefetcher.next_async());
                }
                async::current_main_queue().clear();
            } else {
                for (int i = 0; i < 4; ++i) {
                    taken.push_back(prefetcher.next_async());
                }
                for (const int i : c.cancelled) {
                    taken[static_cast<std::size_t>(i)].cancel();
                }
            }
            while (prefetcher.prepare_ahead()) {
            }
            EXPECT_EQ(requested_begins(*a), c.read);
        }
        on_main_queue([] {});
        EXPECT_EQ(requested_begins(*a), c.read);
        if (c.cancelled == std::vector<int>{-2}) {
            for (auto& batch : taken) {
                EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
            }
        }
        for (const auto first : c.read) {
            auto& batch = taken.at(static_cast<std::size_t>(first / 10));
            ASSERT_TRUE(batch.is_ready());
            EXPECT_EQ(first_column_rows(await(std::move(batch))), row_numbers_list(first, first + 10));
        }
    }
}

} // namespace
} // namespace bifrost_test

namespace bifrost_test {
namespace {

// A background pool of the test's own beside the main queue, restored
// afterwards.
class pool_requests : public with_main_queue {
protected:
    void SetUp() override
    {
        with_main_queue::SetUp();
        previous_pool_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(3));
    }
    void TearDown() override
    {
        async::set_general_bg_queue(previous_pool_);
        with_main_queue::TearDown();
    }

private:
    async::queue previous_pool_;
};

TEST_F(pool_requests, a_pool_task_prepares_each_batch_once_in_row_order_while_the_main_queue_is_held)
{
    auto a = std::make_shared<scripted_column>("a", 35);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    a->set_responder([&](const range_request& r) {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    std::thread::id main_thread;
    on_main_queue([&] { main_thread = std::this_thread::get_id(); });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    std::vector<async::promise<morvenic_core::batch>> taken;
    {
        main_queue_gate gate;
        prefetcher.start();
        ASSERT_TRUE(eventually([&] { return requested_begins(*a).size() == 4; }));
        EXPECT_FALSE(prefetcher.prepare_ahead());
        for (int i = 0; i < 4; ++i) {
            taken.push_back(prefetcher.next_async());
            EXPECT_TRUE(taken.back().is_ready());
        }
    }
    on_main_queue([] {});
    expect_batches_of_ten_in_row_order(taken, *a);
    std::lock_guard lock(mutex);
    for (const auto& id : threads) {
        EXPECT_NE(id, main_thread);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(pool_requests, a_queued_pool_task_keeps_nothing_alive_and_reads_nothing_once_the_prefetcher_is_gone)
{
    // The pool's threads and the main queue are held while a prefetcher is
    // started and destroyed: its state goes at once, every batch ends
    // cancelled, and the pool task that runs afterwards reads no row.
    async::set_general_bg_queue(async::bg_queue(1));
    auto open = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    async::general_bg_queue().submit([entered, held = open->get_future().share()] {
        entered->set_value();
        held.wait();
    });
    entered->get_future().wait();
    auto a = std::make_shared<scripted_column>("a", 30);
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    {
        main_queue_gate gate;
        auto prefetcher = std::make_unique<bifrost::async_prefetcher>(
            view_of({a}), false, 10, true, bifrost::raw_column_set{}, false, nullptr, plenty);
        prefetcher->share_preparation_with_pool();
        prefetcher->start();
        state = prefetcher->state();
        prefetcher = nullptr;
        EXPECT_TRUE(state.expired());
    }
    open->set_value();
    on_main_queue([] {});
    auto done = std::make_shared<std::promise<void>>();
    async::general_bg_queue().submit([done] { done->set_value(); });
    done->get_future().wait();
    EXPECT_TRUE(a->requests().empty());
}

TEST_F(pool_requests, with_the_main_queue_held_the_pool_prepares_every_run_a_loop_requests_and_its_helpers_stop)
{
    // The main queue is held for whole passes, so only the pool's helpers
    // prepare: every run the loop requests as it takes batches (about one
    // per five batches) must find a helper, whether one stays on or had
    // just stopped, or the loop would wait for a batch nobody prepares.
    // Passes end, or are reset part way, with a full or a short last
    // batch; once the loop stops, no helper is left counted. (A request of
    // one batch goes to the main queue alone, so the counts give every
    // request two or more: 40 batches first, then groups of five.)
    struct pass_case {
        std::int64_t rows;
        std::int64_t size;
        std::int64_t stop_at;
    };
    const std::vector<pass_case> cases = {
        {2008, 7, 2008}, {1995, 7, 1995}, {2008, 7, 333}, {1999, 10, 1999}, {290, 7, 290}, {30, 7, 30}, {3000, 1, 1700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows in batches of " + std::to_string(c.size));
        auto a = std::make_shared<scripted_column>("a", c.rows);
        a->set_responder(
            [](const range_request& r) { return async::make_fulfilled_promise(row_numbers(r.begin, r.end)); });
        bifrost::async_prefetcher prefetcher(view_of({a}), false, c.size, true, {}, false, nullptr, plenty);
        prefetcher.share_preparation_with_pool();
        for (int pass = 0; pass < 6; ++pass) {
            SCOPED_TRACE(pass);
            std::vector<std::string> wrong;
            {
                main_queue_gate gate;
                prefetcher.start();
                for (std::int64_t first = 0; first < c.stop_at; first += c.size) {
                    auto taken = async::to_std_future(prefetcher.next_async());
                    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                        wrong.push_back("no batch at row " + std::to_string(first));
                        break;
                    }
                    const auto batch = taken.get();
                    if (batch.offset != first ||
                        first_column_rows(batch) != row_numbers_list(first, std::min(first + c.size, c.rows))) {
                        wrong.push_back("wrong batch at row " + std::to_string(first));
                    }
                }
                prefetcher.reset();
            }
            EXPECT_EQ(wrong, std::vector<std::string>{});
            EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
        }
    }
}

TEST_F(pool_requests, a_helper_leaves_unread_the_batches_of_a_later_run_cancelled_while_it_reads_one_of_them)
{
    // One pool thread and the main queue held: the helper sent for the first
    // run prepares it, then takes up the run the loop requests as it takes
    // half the queue (the last rows of the view). Two batches of that run
    // are cancelled while the helper reads its first one: neither may be
    // read, by the helper or by the main queue once it is free, and every
    // other batch must still arrive whole, in row order.
    async::set_general_bg_queue(async::bg_queue(1));
    bifrost::async_prefetcher probe(view_of({std::make_shared<scripted_column>("a", 600)}), false, 10, true, {}, false,
                                    nullptr, plenty);
    const auto depth = probe.state()->plan.queue_depth;
    ASSERT_GE(depth, 4);
    const std::int64_t later_run = depth * 10;
    const std::int64_t rows = later_run + depth / 2 * 10;
    auto a = std::make_shared<scripted_column>("a", rows);
    auto entered = std::make_shared<std::promise<void>>();
    auto opener = std::make_shared<std::promise<void>>();
    a->set_responder([entered, open = opener->get_future().share(), later_run](const range_request& r) {
        if (r.begin == later_run) {
            entered->set_value();
            open.wait();
        }
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, depth);
    const std::vector<std::int64_t> cancelled = {later_run + 10, later_run + 20};
    std::vector<std::int64_t> expected;
    for (std::int64_t first = 0; first < rows; first += 10) {
        if (std::find(cancelled.begin(), cancelled.end(), first) == cancelled.end()) {
            expected.push_back(first);
        }
    }
    std::vector<async::promise<morvenic_core::batch>> taken;
    {
        main_queue_gate gate;
        prefetcher.start();
        for (std::int64_t first = 0; first < depth / 2 * 10; first += 10) {
            taken.push_back(prefetcher.next_async());
        }
        ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        for (std::int64_t first = depth / 2 * 10; first < rows; first += 10) {
            taken.push_back(prefetcher.next_async());
        }
        for (const auto first : cancelled) {
            taken.at(static_cast<std::size_t>(first / 10)).cancel();
        }
        opener->set_value();
        EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
        EXPECT_EQ(requested_begins(*a), expected);
    }
    on_main_queue([] {});
    EXPECT_EQ(requested_begins(*a), expected);
    std::vector<std::string> wrong;
    for (std::int64_t first = 0; first < rows; first += 10) {
        auto& batch = taken.at(static_cast<std::size_t>(first / 10));
        if (std::find(cancelled.begin(), cancelled.end(), first) != cancelled.end()) {
            EXPECT_THROW(await(std::move(batch)), async::operation_cancelled);
        } else if (first_column_rows(await(std::move(batch))) != row_numbers_list(first, first + 10)) {
            wrong.push_back("batch at row " + std::to_string(first));
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Keeps every thread of `pool` inside a task of its own until destroyed,
// so that what is queued there waits.
class pool_hold {
public:
    pool_hold(const async::queue& pool, int threads)
    {
        std::vector<std::future<void>> entered;
        for (int i = 0; i < threads; ++i) {
            auto in = std::make_shared<std::promise<void>>();
            entered.push_back(in->get_future());
            pool.submit([in, open = open_] {
                in->set_value();
                open.wait();
            });
        }
        for (auto& e : entered) {
            e.wait();
        }
    }
    ~pool_hold() { opener_.set_value(); }
    pool_hold(const pool_hold&) = delete;
    pool_hold& operator=(const pool_hold&) = delete;

private:
    std::promise<void> opener_;
    std::shared_future<void> open_ = opener_.get_future().share();
};

// Takes every batch of [0, rows) in batches of `size` through
// `next_async`, each within ten seconds; the rows a batch should carry, the
// text of the failure it should end with instead when `fails` says so.
template <typename Fails>
std::vector<std::string> wrong_batches(bifrost::async_prefetcher& prefetcher, std::int64_t rows, std::int64_t size,
                                       Fails fails)
{
    std::vector<std::string> wrong;
    for (std::int64_t first = 0; first < rows; first += size) {
        auto taken = async::to_std_future(prefetcher.next_async());
        if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            wrong.push_back("no batch at row " + std::to_string(first));
            break;
        }
        const std::string failure = fails(first);
        try {
            const auto batch = taken.get();
            if (!failure.empty() || batch.offset != first ||
                first_column_rows(batch) != row_numbers_list(first, std::min(first + size, rows))) {
                wrong.push_back("wrong batch at row " + std::to_string(first));
            }
        } catch (const read_failure& e) {
            if (std::string(e.what()) != failure) {
                wrong.push_back("failure " + std::string(e.what()) + " at row " + std::to_string(first));
            }
        }
    }
    return wrong;
}

TEST_F(pool_requests, helpers_dropped_unrun_are_uncounted_and_the_pool_still_prepares_the_next_passes)
{
    // Each round holds the pool's threads and the main queue, starts a pass
    // (one run, so one helper, queued behind the held threads) and clears
    // the pool: the dropped helper must be uncounted at once. After more
    // rounds than a loop keeps helpers, passes with the main queue held
    // must still be prepared whole by new helpers on the pool.
    constexpr std::int64_t rows = 60;
    auto a = std::make_shared<scripted_column>("a", rows);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    const auto pool = async::general_bg_queue();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        pool_hold hold(pool, 3);
        main_queue_gate gate;
        prefetcher.start();
        EXPECT_EQ(prefetcher.state()->pool_helpers.load(), 1);
        pool.clear();
        EXPECT_EQ(prefetcher.state()->pool_helpers.load(), 0);
        prefetcher.reset();
    }
    EXPECT_TRUE(a->requests().empty());
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        std::vector<std::string> wrong;
        {
            main_queue_gate gate;
            prefetcher.start();
            wrong = wrong_batches(prefetcher, rows, 10, [](std::int64_t) { return std::string(); });
            prefetcher.reset();
        }
        EXPECT_EQ(wrong, std::vector<std::string>{});
        EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
    }
}

TEST_F(pool_requests, helpers_go_on_past_batches_whose_reads_fail_or_throw_and_stop_uncounted)
{
    // Some reads throw where they are asked for, and (in passes with the
    // main queue free, which joins a failed read's outcome) some fail, at
    // once or later on the main queue: those batches end with their
    // failure, every later batch still arrives with its rows, and no helper
    // is left counted once a pass is over. With the main queue held only the
    // pool's helpers prepare. A read of several batches at once fails when
    // one of its batches does; it is read again batch by batch, so each
    // batch still ends with its own outcome.
    constexpr std::int64_t rows = 1500;
    constexpr std::int64_t size = 7;
    auto with_failed_reads = std::make_shared<std::atomic<bool>>(false);
    auto failing_later = std::make_shared<std::atomic<bool>>(false);
    const auto fails = [with_failed_reads](std::int64_t first) -> std::string {
        if (first % 35 == 0) {
            return "thrown at " + std::to_string(first);
        }
        if (first % 21 == 0 && with_failed_reads->load()) {
            return "failed at " + std::to_string(first);
        }
        return {};
    };
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "read together" : "read one by one");
        auto a = std::make_shared<scripted_column>("a", rows);
        a->set_responder([fails, failing_later](const range_request& r) {
            std::string failure;
            for (auto first = r.begin; first < r.end && failure.empty(); first += size) {
                failure = fails(first);
            }
            if (failure.starts_with("thrown")) {
                throw read_failure(failure);
            }
            if (!failure.empty() && failing_later->load()) {
                return async::run_on_bg_queue(
                    async::current_main_queue(), [failure]() -> nd::array { throw read_failure(failure); }, 0);
            }
            if (!failure.empty()) {
                return async::make_error_promise<nd::array>(std::make_exception_ptr(read_failure(failure)));
            }
            return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
        });
        bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
        prefetcher.share_preparation_with_pool();
        if (together) {
            prefetcher.read_batches_together();
        }
        for (int pass = 0; pass < 6; ++pass) {
            SCOPED_TRACE(pass);
            const bool main_held = pass % 2 == 0;
            with_failed_reads->store(!main_held);
            failing_later->store(pass % 4 == 3);
            std::vector<std::string> wrong;
            {
                std::optional<main_queue_gate> gate;
                if (main_held) {
                    gate.emplace();
                }
                prefetcher.start();
                wrong = wrong_batches(prefetcher, rows, size, fails);
                prefetcher.reset();
            }
            EXPECT_EQ(wrong, std::vector<std::string>{});
            EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
        }
        if (together) {
            // Reads of more than one batch were made, none of more than the
            // plan's batches per read.
            const auto requests = a->requests();
            const auto most = prefetcher.state()->plan.batches_per_read * size;
            EXPECT_GT(most, size);
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                    [](const range_request& r) { return r.end - r.begin > size; }));
            EXPECT_TRUE(std::all_of(requests.begin(), requests.end(),
                                    [most](const range_request& r) { return r.end - r.begin <= most; }));
        }
    }
}

TEST_F(pool_requests, a_read_of_batches_together_too_short_to_cut_is_read_again_batch_by_batch)
{
    // Every read of several batches at once gives back fewer rows than it
    // asked for, at once or later on the main queue, so that cutting it
    // into its batches fails: its batches are read again one by one, each
    // ending with its own outcome (the batch at row 70 fails in the first
    // pass with its own read's error), and the next pass reads every batch
    // with its rows.
    constexpr std::int64_t rows = 400;
    constexpr std::int64_t size = 10;
    auto failing = std::make_shared<std::atomic<bool>>(true);
    const auto fails = [failing](std::int64_t first) -> std::string {
        return first == 70 && failing->load() ? "unreadable at 70" : "";
    };
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "short later" : "short at once");
        auto a = std::make_shared<scripted_column>("a", rows);
        a->set_responder([fails, later](const range_request& r) {
            if (r.end - r.begin > size) {
                auto shorter = row_numbers(r.begin, r.end - size / 2);
                if (later) {
                    return async::run_on_bg_queue(
                        async::current_main_queue(), [shorter]() { return shorter; }, 0);
                }
                return async::make_fulfilled_promise(std::move(shorter));
            }
            if (const auto failure = fails(r.begin); !failure.empty()) {
                return async::make_error_promise<nd::array>(std::make_exception_ptr(read_failure(failure)));
            }
            return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
        });
        bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
        prefetcher.share_preparation_with_pool();
        prefetcher.read_batches_together();
        ASSERT_EQ(prefetcher.state()->plan.batches_per_read, 8);
        for (const bool failing_pass : {true, false}) {
            SCOPED_TRACE(failing_pass);
            failing->store(failing_pass);
            prefetcher.start();
            EXPECT_EQ(wrong_batches(prefetcher, rows, size, fails), std::vector<std::string>{});
            EXPECT_THROW(prefetcher.next(), bifrost::stop_iteration);
            prefetcher.reset();
            EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
        }
        // Every batch was asked for in a read of several and alone.
        const auto requests = a->requests();
        for (std::int64_t first = 0; first < rows; first += size) {
            SCOPED_TRACE(first);
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [first](const range_request& r) {
                return r.begin <= first && first + size <= r.end && r.end - r.begin > size;
            }));
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [first](const range_request& r) {
                return r.begin == first && r.end == first + size;
            }));
        }
    }
}

TEST_F(pool_requests, a_loop_reading_batches_together_refills_its_queue_whole_reads_at_a_time)
{
    // 103 batches of 10 rows, read 8 at a time from a queue of 40: every
    // read but the one at the end of the rows holds 8 whole batches, also
    // after the queue was first filled (a refill of half the queue, 20
    // batches, would end in a read of 4), and every batch holds its rows.
    constexpr std::int64_t size = 10;
    constexpr std::int64_t rows = 1025;
    auto a = std::make_shared<scripted_column>("a", rows);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    prefetcher.read_batches_together();
    ASSERT_EQ(prefetcher.state()->plan.batches_per_read, 8);
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, 40);
    prefetcher.start();
    for (std::int64_t first = 0; first < rows; first += size) {
        SCOPED_TRACE(first);
        const auto batch = prefetcher.next();
        EXPECT_EQ(batch.offset, first);
        EXPECT_EQ(first_column_rows(batch), row_numbers_list(first, std::min(first + size, rows)));
    }
    EXPECT_THROW(prefetcher.next(), bifrost::stop_iteration);
    std::vector<std::pair<std::int64_t, std::int64_t>> requested;
    for (const auto& r : a->requests()) {
        requested.emplace_back(r.begin, r.end);
    }
    std::sort(requested.begin(), requested.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> whole_reads;
    for (std::int64_t first = 0; first < rows; first += 8 * size) {
        whole_reads.emplace_back(first, std::min(first + 8 * size, rows));
    }
    EXPECT_EQ(requested, whole_reads);
}

TEST_F(pool_requests, a_first_fill_of_batches_read_seven_at_a_time_asks_for_whole_reads)
{
    // Batches of 9362 eight-byte rows are read 7 at a time (512 KiB over
    // their bytes): the first fill of the queue of 40 asks for 35 batches,
    // five whole reads, rather than ending in a read of five; the loop then
    // goes on through every row.
    constexpr std::int64_t size = 9362;
    constexpr std::int64_t batches = 90;
    constexpr std::int64_t rows = batches * size;
    auto a = std::make_shared<scripted_column>("a", rows);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    prefetcher.read_batches_together();
    ASSERT_EQ(prefetcher.state()->plan.batches_per_read, 7);
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, 40);
    prefetcher.start();
    // The fill is read once the pool's helpers have stopped.
    ASSERT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
    std::vector<std::pair<std::int64_t, std::int64_t>> requested;
    for (const auto& r : a->requests()) {
        requested.emplace_back(r.begin, r.end);
    }
    std::sort(requested.begin(), requested.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    for (std::int64_t first = 0; first < 35 * size; first += 7 * size) {
        expected.emplace_back(first, first + 7 * size);
    }
    EXPECT_EQ(requested, expected);
    for (std::int64_t first = 0; first < rows; first += size) {
        const auto batch = prefetcher.next();
        ASSERT_EQ(batch.offset, first);
        const auto values = int_values(batch.columns.at(0).data);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(values.front(), first);
        EXPECT_EQ(values.back(), first + size - 1);
    }
    EXPECT_THROW(prefetcher.next(), bifrost::stop_iteration);
}

TEST_F(pool_requests, a_failed_read_of_batches_together_is_read_again_only_for_the_batches_still_wanted)
{
    // Eight batches read at once; the loop takes the first and lets the
    // others go while the read is under way, then the read fails. Only the
    // first is read again, alone, and it arrives with its rows.
    constexpr std::int64_t size = 10;
    auto a = std::make_shared<scripted_column>("a", 8 * size);
    pending_reads reads;
    const auto later = reads.responder();
    a->set_responder([&later](const range_request& r) {
        return r.end - r.begin > size ? later(r) : async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    prefetcher.read_batches_together();
    ASSERT_EQ(prefetcher.state()->plan.batches_per_read, 8);
    prefetcher.start();
    auto first = prefetcher.next_async();
    ASSERT_TRUE(eventually([&] { return reads.count() == 1; }));
    prefetcher.reset();
    reads.fail(0, "the rows are unreadable");
    const auto batch = await(std::move(first));
    EXPECT_EQ(batch.offset, 0);
    EXPECT_EQ(int_values(batch.columns.at(0).data), int_values(row_numbers(0, size)));
    std::vector<std::pair<std::int64_t, std::int64_t>> requested;
    for (const auto& r : a->requests()) {
        requested.emplace_back(r.begin, r.end);
    }
    EXPECT_EQ(requested, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 8 * size}, {0, size}}));
}

TEST_F(pool_requests, helpers_read_each_batch_under_the_trace_current_where_its_run_was_requested)
{
    // The consumer makes another trace current before each batch it takes,
    // so each run of batches the loop requests comes from a trace of its
    // own; with the main queue held only the pool's helpers read, and a
    // helper staying on from an earlier run must still read each batch
    // under its own run's trace. The first 40 batches are requested by
    // `start` (trace 1); then taking batch t (from 1, under trace t + 1)
    // requests the next g batches when t is a multiple of the refill group
    // g (a queue of 40 refills g = 40 / refill_group_divisor at a time).
    constexpr std::int64_t rows = 700;
    constexpr std::int64_t size = 7;
    auto a = std::make_shared<scripted_column>("a", rows);
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, int>> reads;
    a->set_responder([&](const range_request& r) {
        {
            std::lock_guard lock(mutex);
            reads.emplace_back(r.begin / size, test_support::active_trace);
        }
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    std::atomic<int> current{1};
    base::install_trace_context_provider([&current]() -> base::trace_context_ptr {
        return std::make_shared<test_support::marking_trace_snapshot>(current.load());
    });
    std::vector<std::string> wrong;
    {
        bifrost::async_prefetcher prefetcher(view_of({a}), false, size, true, {}, false, nullptr, plenty);
        prefetcher.share_preparation_with_pool();
        for (int pass = 0; pass < 3; ++pass) {
            main_queue_gate gate;
            current = 1;
            prefetcher.start();
            for (std::int64_t t = 1; t <= rows / size; ++t) {
                current = static_cast<int>(t) + 1;
                auto taken = async::to_std_future(prefetcher.next_async());
                if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                    wrong.push_back("no batch " + std::to_string(t - 1));
                    break;
                }
                taken.get();
            }
            prefetcher.reset();
            EXPECT_TRUE(eventually([&] { return prefetcher.state()->pool_helpers.load() == 0; }));
        }
    }
    base::remove_trace_context_provider();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reads.size(), 3u * (rows / size));
    for (const auto& [batch, trace] : reads) {
        constexpr std::int64_t group = 40 / bifrost::refill_group_divisor;
        const int want = batch < 40 ? 1 : static_cast<int>((batch - 40) / group * group + group + 1);
        if (trace != want) {
            wrong.push_back("batch " + std::to_string(batch) + " read under " + std::to_string(trace));
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

void loop_with_a_second_preparer(bool together);

TEST_F(pool_requests, passes_read_by_the_pool_the_main_queue_and_two_consumers_deliver_every_batch_in_order)
{
    // Many passes, each read by the main queue, the pool and the loop,
    // while a second thread keeps preparing ahead; some passes are reset
    // part way and started again, cancelling batches of reads made for
    // several batches at once. Every batch holds its own rows, in order.
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "read together" : "read one by one");
        loop_with_a_second_preparer(together);
    }
}

void loop_with_a_second_preparer(bool together)
{
    constexpr std::int64_t rows = 997;
    constexpr std::int64_t size = 7;
    auto a = std::make_shared<scripted_column>("a", rows);
    auto b = std::make_shared<scripted_column>("b", rows);
    for (const auto& column : {a, b}) {
        column->set_responder(
            [](const range_request& r) { return async::make_fulfilled_promise(row_numbers(r.begin, r.end)); });
    }
    bifrost::async_prefetcher prefetcher(view_of({a, b}), false, size, true, {}, false, nullptr, plenty);
    prefetcher.share_preparation_with_pool();
    if (together) {
        prefetcher.read_batches_together();
    }
    std::atomic<bool> stop{false};
    std::thread helper([&] {
        while (!stop.load()) {
            if (!prefetcher.prepare_ahead()) {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::string> wrong;
    for (int pass = 0; pass < 60; ++pass) {
        prefetcher.start();
        const std::int64_t stop_at = pass % 4 == 3 ? (pass * 37) % rows : rows;
        std::int64_t first = 0;
        for (; first < stop_at; first += size) {
            const auto batch = prefetcher.next();
            const auto want = row_numbers_list(first, std::min(first + size, rows));
            if (batch.offset != first || first_column_rows(batch) != want ||
                int_values(batch.columns.at(1).data) != want) {
                wrong.push_back("pass " + std::to_string(pass) + " row " + std::to_string(first));
            }
        }
        if (stop_at == rows) {
            EXPECT_THROW(prefetcher.next(), bifrost::stop_iteration);
        }
        prefetcher.reset();
    }
    stop.store(true);
    helper.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

} // namespace
} // namespace bifrost_test
