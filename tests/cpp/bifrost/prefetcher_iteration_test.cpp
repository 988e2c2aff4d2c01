// Driving a prefetcher: the queue kept full, the end of the data, failed
// batches skipped or ending the iteration, reset and destruction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/exception.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "bifrost/exceptions.hpp"
#include "prefetch_support.hpp"
#include "support/await_promise.hpp"

namespace bifrost_test {
namespace {

using test_support::await;

using prefetcher_iteration = with_main_queue;

// A budget so large that it does not bound the queue here: 40 rows in batches of 10 get all 4
// batches requested at once, and the tests with 200 batches see a queue of 40.
constexpr std::uint64_t plenty = 5'000'000'000;

// The vector is built from iterators because a vector of pointers to scripted_column does not
// convert to one of pointers to column_view, although each pointer does.
std::shared_ptr<listed_view> view_of(const std::vector<std::shared_ptr<scripted_column>>& columns)
{
    return std::make_shared<listed_view>(
        std::vector<std::shared_ptr<heimdall::column_view>>(columns.begin(), columns.end()));
}

// Batches requested and not yet taken, whether or not their reads have finished. The count is
// taken inside with_iteration, and by value, so nothing of the iteration state escapes the
// callback.
std::size_t pending_count(const bifrost::async_prefetcher& p)
{
    return p.state()->with_iteration([](bifrost::iteration_state& s) { return s.pending.size(); });
}

// Returns once the main queue has run what was queued before: the batches
// whose reads were seen have then been handed over, so a cancellation
// reaches their reads (one that comes while a batch is being prepared
// leaves the reads already issued to run to their end).
void prepared()
{
    on_main_queue([] {});
}

// Gives the text of the stop that next ends with. A delivered batch is recorded as a failure
// without leaving the test, and an exception of another type passes through to the caller.
std::string stop_text(bifrost::async_prefetcher& p)
{
    try {
        p.next();
    } catch (const bifrost::stop_iteration& e) {
        return e.what();
    }
    ADD_FAILURE() << "next did not end the iteration";
    return {};
}

TEST_F(prefetcher_iteration, keeps_the_queue_full_and_ends_with_stop)
{
    // 30 rows of 9 bytes in batches of 10 with a budget of 180 bytes: a
    // queue of two.
    auto a = std::make_shared<scripted_column>("a", 30);
    // The budget is a fifth of the last argument: 900 / 5 = 180 bytes, and 180 / 90 bytes a batch
    // gives the queue of 2.
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, 900);
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, 2);
    ASSERT_EQ(prefetcher.size(), 3);
    prefetcher.start();
    EXPECT_EQ(pending_count(prefetcher), 2u);
    struct step {
        std::int64_t offset;
        std::size_t pending_after;
    };
    // Start requests batches 0 and 10. Taking 0 leaves one pending and requests 20, so the count
    // is 2 again; after that there is nothing more to request and it falls to 1 and then 0.
    for (const auto& s : std::vector<step>{{0, 2}, {10, 1}, {20, 0}}) {
        SCOPED_TRACE(s.offset);
        const auto batch = prefetcher.next();
        EXPECT_EQ(batch.offset, s.offset);
        EXPECT_EQ(first_column_rows(batch), row_numbers_list(s.offset, s.offset + 10));
        EXPECT_EQ(pending_count(prefetcher), s.pending_after);
    }
    EXPECT_EQ(stop_text(prefetcher), "stop");
    // Past the end the asynchronous form gives the same stop as next does, and asking once more
    // does not change the answer.
    EXPECT_EQ(test_support::thrown_text<bifrost::stop_iteration>([&] { await(prefetcher.next_async()); }), "stop");
}

TEST_F(prefetcher_iteration, a_deep_queue_refills_in_groups_and_delivers_every_batch_in_order)
{
    // 300 rows of 9 bytes in batches of 10 with a budget of 1440 bytes: a
    // queue of 16, refilled eight at a time.
    auto a = std::make_shared<scripted_column>("a", 300);
    // 7200 / 5 = 1440 bytes, which is 16 batches of 90 bytes.
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, 7200);
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, 16);
    ASSERT_EQ(prefetcher.size(), 30);
    prefetcher.start();
    EXPECT_EQ(pending_count(prefetcher), 16u);
    std::vector<std::size_t> pending;
    for (std::int64_t first = 0; first < 300; first += 10) {
        SCOPED_TRACE(first);
        const auto batch = prefetcher.next();
        ASSERT_EQ(batch.offset, first);
        ASSERT_EQ(first_column_rows(batch), row_numbers_list(first, first + 10));
        // Counted after the batch is taken, so a refill made by that call is already in the
        // number: the 8th entry is 16 and not 8.
        pending.push_back(pending_count(prefetcher));
    }
    // The queue falls to 8 and is filled back to 16 twice (batches 16 to 23
    // requested at the 8th batch taken, the last six at the 16th); then it
    // drains one by one.
    const std::vector<std::size_t> expected{15, 14, 13, 12, 11, 10, 9, 16, 15, 14, 13, 12, 11, 10, 9,
                                            14, 13, 12, 11, 10, 9,  8, 7,  6,  5,  4,  3,  2,  1,  0};
    EXPECT_EQ(pending, expected);
    EXPECT_EQ(stop_text(prefetcher), "stop");
}

// 25 rows in batches of 10 leave a last batch of 5 rows. Kept, the sizes are 10, 10, 5 and the
// rows run to 25; dropped, rows 20 to 24 are not delivered at all.
TEST_F(prefetcher_iteration, delivers_the_short_last_batch_unless_dropped)
{
    for (const bool drop_last : {false, true}) {
        SCOPED_TRACE(drop_last);
        auto a = std::make_shared<scripted_column>("a", 25);
        bifrost::async_prefetcher prefetcher(view_of({a}), drop_last, 10, true, {}, false, nullptr, plenty);
        prefetcher.start();
        std::vector<std::int64_t> rows;
        std::vector<std::size_t> sizes;
        // The loop has no count of its own and leaves through the stop exception, so a batch too
        // many or too few shows in the sizes compared below.
        for (;;) {
            try {
                const auto batch = prefetcher.next();
                const auto values = first_column_rows(batch);
                sizes.push_back(values.size());
                rows.insert(rows.end(), values.begin(), values.end());
            } catch (const bifrost::stop_iteration&) {
                break;
            }
        }
        EXPECT_EQ(sizes, drop_last ? std::vector<std::size_t>({10, 10}) : std::vector<std::size_t>({10, 10, 5}));
        EXPECT_EQ(rows, row_numbers_list(0, drop_last ? 20 : 25));
    }
}

// With no rows, start has nothing to request, and next must report the end instead of waiting for
// a batch that will not come.
TEST_F(prefetcher_iteration, reports_the_end_at_once_without_batches_or_before_start)
{
    auto empty = std::make_shared<scripted_column>("a", 0);
    bifrost::async_prefetcher none(view_of({empty}), false, 10, true, {}, false, nullptr, plenty);
    none.start();
    EXPECT_EQ(stop_text(none), "stop");

    auto a = std::make_shared<scripted_column>("a", 10);
    bifrost::async_prefetcher idle(view_of({a}), false, 5, true, {}, false, nullptr, plenty);
    // Next does not start the iteration by itself: without start it ends at once, and the column
    // sees no request.
    EXPECT_EQ(stop_text(idle), "stop");
    EXPECT_TRUE(a->requests().empty());
}

// The handler for base::exception stands first, so it would take the stop if stop_iteration
// derived from it. Code that catches failures in order to skip a batch therefore cannot swallow
// the end of the iteration.
TEST_F(prefetcher_iteration, stop_is_not_taken_for_a_failure)
{
    bool caught_as_failure = false;
    try {
        throw bifrost::stop_iteration();
    } catch (const base::exception&) {
        caught_as_failure = true;
    } catch (const bifrost::stop_iteration&) {
    }
    EXPECT_FALSE(caught_as_failure);
}

TEST_F(prefetcher_iteration, drained_stays_drained_until_reset_then_starts_again_at_row_0)
{
    auto a = std::make_shared<scripted_column>("a", 20);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    prefetcher.start();
    prefetcher.next();
    prefetcher.next();
    // Both batches are taken, and starting now requests nothing: a drained iteration goes back to
    // row 0 through reset followed by start, not through start alone.
    prefetcher.start();
    EXPECT_EQ(stop_text(prefetcher), "stop");
    prefetcher.reset();
    prefetcher.start();
    EXPECT_EQ(prefetcher.next().offset, 0);
    EXPECT_EQ(prefetcher.next().offset, 10);
    EXPECT_EQ(stop_text(prefetcher), "stop");
}

// 2700 / 5 = 540 bytes make a queue of 6 out of the 10 batches the data holds. A second fill would
// leave more than 6 pending, so the exact count shows that one of the four racing calls did the
// work and the others added nothing.
TEST_F(prefetcher_iteration, starting_twice_fills_the_queue_once)
{
    auto a = std::make_shared<scripted_column>("a", 100);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, 2700);
    const auto depth = static_cast<std::size_t>(prefetcher.state()->plan.queue_depth);
    ASSERT_EQ(depth, 6u);
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([&] { prefetcher.start(); });
    }
    for (auto& t : starters) {
        t.join();
    }
    EXPECT_EQ(pending_count(prefetcher), depth);
    // The batch at row 0 is still first, so the racing starts did not move the point the iteration
    // begins at.
    EXPECT_EQ(prefetcher.next().offset, 0);
}

TEST_F(prefetcher_iteration, a_failed_batch_is_skipped_or_ends_the_iteration)
{
    // In the offsets, -1 stands for a call that must end with stop; other values are the first row
    // of the batch expected.
    struct failure_case {
        bool skip;
        std::vector<std::int64_t> offsets;
        std::string logged;
    };
    const std::vector<failure_case> cases = {
        // Not skipping: the iteration ends at the failed batch, and a further
        // call goes on with the batch after it.
        {false, {0, -1, 20}, "3 morvenic.async: exception happened: rows 10 to 20 are lost"},
        {true, {0, 20}, "2 morvenic.async: rows 10 to 20 are lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        auto a = std::make_shared<scripted_column>("a", 30);
        // Just the middle batch fails, and it does so through its promise, not by throwing from
        // the read. The batches around it show what is still delivered.
        a->set_responder([](const range_request& r) {
            if (r.begin == 10) {
                return async::make_error_promise<nd::array>(
                    std::make_exception_ptr(read_failure("rows 10 to 20 are lost")));
            }
            return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
        });
        // A fresh log for each case, registered before any batch is requested and removed by name
        // at the end, so the single line expected cannot come from the other case.
        auto log = std::make_shared<kept_log>();
        base::logger_registry::add(log);
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, c.skip, nullptr, plenty);
        prefetcher.start();
        for (const auto offset : c.offsets) {
            if (offset < 0) {
                EXPECT_EQ(stop_text(prefetcher), "stop");
            } else {
                EXPECT_EQ(prefetcher.next().offset, offset);
            }
        }
        EXPECT_EQ(stop_text(prefetcher), "stop");
        base::logger_registry::remove(log->name());
        EXPECT_EQ(log->lines(), std::vector<std::string>{c.logged});
    }
}

// 900 / 5 = 180 bytes is a queue of 2, shorter than the run of three failures. Skipping must
// therefore keep requesting: taking row 0 requests 20, skipping 10 requests 30, and skipping 20
// requests 40, which is the next batch delivered.
TEST_F(prefetcher_iteration, consecutive_failures_are_all_skipped)
{
    auto a = std::make_shared<scripted_column>("a", 50);
    a->set_responder([](const range_request& r) {
        if (r.begin >= 10 && r.begin < 40) {
            return async::make_error_promise<nd::array>(std::make_exception_ptr(read_failure("lost")));
        }
        return async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, true, nullptr, 900);
    prefetcher.start();
    EXPECT_EQ(prefetcher.next().offset, 0);
    EXPECT_EQ(prefetcher.next().offset, 40);
    EXPECT_EQ(stop_text(prefetcher), "stop");
}

// Skipping is on, and the read throws directly instead of returning a failed promise. A
// std::logic_error must still reach the caller of next with its type and text, so that skipping
// does not hide a programming error as lost data.
TEST_F(prefetcher_iteration, errors_that_are_not_the_systems_own_pass_through)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    a->set_responder([](const range_request&) -> async::promise<nd::array> { throw std::logic_error("broken"); });
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 5, true, {}, true, nullptr, plenty);
    prefetcher.start();
    EXPECT_EQ(test_support::thrown_text<std::logic_error>([&] { prefetcher.next(); }), "broken");
}

// The main-queue thread prepares batches, so a wait there could block the very work it waits for.
// The call throws instead.
TEST_F(prefetcher_iteration, next_refuses_to_wait_on_the_main_queue_thread)
{
    auto a = std::make_shared<scripted_column>("a", 10);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 5, true, {}, false, nullptr, plenty);
    prefetcher.start();
    bool refused = false;
    on_main_queue([&] {
        try {
            prefetcher.next();
        } catch (const async::wait_on_same_thread&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    // The refusal did not use up a batch: the first one is still there for a thread that may wait.
    EXPECT_EQ(prefetcher.next().offset, 0);
}

TEST_F(prefetcher_iteration, reset_cancels_the_batches_in_flight)
{
    auto a = std::make_shared<scripted_column>("a", 40);
    pending_reads reads;
    a->set_responder(reads.responder());
    // 1800 / 5 = 360 bytes, a queue of 4 batches, so all 40 rows are in flight at once.
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, 900 * 2);
    ASSERT_EQ(prefetcher.state()->plan.queue_depth, 4);
    prefetcher.start();
    ASSERT_TRUE(eventually([&] { return reads.count() == 4; }));
    // Seeing the fourth read is not enough, as the main queue may still be handing its batch over.
    // Without this step the reset could come too early to cancel that read.
    prepared();
    // Read 0 is finished before the reset and has nothing left to cancel, which is why the loop
    // below begins at 1.
    reads.fulfil(0);
    prefetcher.reset();
    EXPECT_EQ(pending_count(prefetcher), 0u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(reads.cancelled(i)) << i;
    }
    // A new iteration begins at row 0 with fresh requests.
    a->set_responder({});
    prefetcher.start();
    EXPECT_EQ(prefetcher.next().offset, 0);
}

// The gate keeps the main-queue thread busy, so the task that start queues cannot run before the
// prefetcher is destroyed. The destructor must take it off the queue, or the task would keep the
// state alive and later read for nobody.
TEST_F(prefetcher_iteration, destruction_removes_queued_tasks_and_releases_the_state)
{
    auto a = std::make_shared<scripted_column>("a", 40);
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    {
        main_queue_gate gate;
        auto prefetcher = std::make_unique<bifrost::async_prefetcher>(
            view_of({a}), false, 10, true, bifrost::raw_column_set{}, false, nullptr, plenty);
        state = prefetcher->state();
        // One reference is the prefetcher's and the other the queued task's.
        prefetcher->start();
        // The four batches requested together share one queued task.
        EXPECT_EQ(state.use_count(), 2);
        // This is the reset of the unique_ptr: it destroys the prefetcher, and does not call the
        // prefetcher's own reset.
        prefetcher.reset();
        EXPECT_TRUE(state.expired());
    }
    // With the gate open, an empty task run to its end shows that the queue has passed the place
    // where the removed task stood; only then does the absence of requests prove anything.
    on_main_queue([] {});
    EXPECT_TRUE(a->requests().empty());
}

// The counterpart of the test above, with the task already run and four reads outstanding. No read
// is fulfilled, so the state can go only if cancelling the reads lets go of what they hold.
TEST_F(prefetcher_iteration, destruction_while_reading_cancels_the_reads)
{
    auto a = std::make_shared<scripted_column>("a", 40);
    pending_reads reads;
    a->set_responder(reads.responder());
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    {
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
        state = prefetcher.state();
        prefetcher.start();
        ASSERT_TRUE(eventually([&] { return reads.count() == 4; }));
        prepared();
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(reads.cancelled(i)) << i;
    }
    // Polled rather than checked once, since another thread may let go of its reference slightly
    // after the destructor returns.
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

// Clearing the queue destroys the preparing task unrun. Its two batches must then end cancelled,
// or a consumer would wait for them without end.
TEST_F(prefetcher_iteration, a_batch_the_main_queue_drops_ends_cancelled_instead_of_hanging)
{
    auto a = std::make_shared<scripted_column>("a", 20);
    bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
    {
        main_queue_gate gate;
        prefetcher.start();
        async::current_main_queue().clear();
    }
    // The asynchronous form passes the cancellation on as it is. The next call finds the second
    // batch dropped as well and reports it as a plain stop.
    EXPECT_THROW(await(prefetcher.next_async()), async::operation_cancelled);
    EXPECT_EQ(stop_text(prefetcher), "stop");
    EXPECT_TRUE(a->requests().empty());
    // The dropped task has given its reference back, which leaves the prefetcher's own.
    EXPECT_EQ(prefetcher.state().use_count(), 1);
}

// Two batches are being read and the first has been taken. Destruction cancels what is still in
// the queue, here read 1, but not read 0, whose promise now belongs to the caller.
TEST_F(prefetcher_iteration, a_batch_handed_out_outlives_the_prefetcher)
{
    auto a = std::make_shared<scripted_column>("a", 20);
    pending_reads reads;
    a->set_responder(reads.responder());
    async::promise<morvenic_core::batch> handed_out;
    {
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
        prefetcher.start();
        handed_out = prefetcher.next_async();
        ASSERT_TRUE(eventually([&] { return reads.count() == 2; }));
        prepared();
    }
    EXPECT_FALSE(reads.cancelled(0));
    EXPECT_TRUE(reads.cancelled(1));
    // Fulfilled after the prefetcher is gone, so finishing the batch must not depend on it.
    reads.fulfil(0);
    EXPECT_EQ(await(std::move(handed_out)).offset, 0);
}

} // namespace
} // namespace bifrost_test

namespace bifrost_test {
namespace {

TEST_F(prefetcher_iteration, batches_requested_together_stay_right_while_another_thread_resets_and_reads_finish)
{
    // A queue of 40 batches of 10 rows, requested 40 and then 5 at a time.
    // Odd batches are read at once, even ones by a reader thread; a third
    // thread resets the prefetcher at random moments. Every batch delivered
    // holds its own rows, and nothing is left waiting or alive at the end.
    auto a = std::make_shared<scripted_column>("a", 2000);
    pending_reads reads;
    const auto later = reads.responder();
    // Batches at rows 0, 20, 40 wait for the reader thread, and those at 10, 30, 50 are ready at
    // once, so neighbours finish out of order. The reference to later is good for as long as
    // requests are made, since it outlives the prefetcher.
    a->set_responder([&later](const range_request& r) {
        return (r.begin / 10) % 2 == 0 ? later(r) : async::make_fulfilled_promise(row_numbers(r.begin, r.end));
    });
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    {
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
        ASSERT_EQ(prefetcher.state()->plan.queue_depth, 40);
        state = prefetcher.state();
        std::atomic<bool> done{false};
        // Fulfils reads in the order they were issued, including those of batches a reset has
        // cancelled, so late answers to cancelled reads are part of what is tested.
        std::thread reader([&] {
            std::size_t next = 0;
            while (!done.load()) {
                if (next < reads.count()) {
                    reads.fulfil(next++);
                } else {
                    std::this_thread::yield();
                }
            }
            // Reads issued between the last look and the end of the loop are still answered.
            while (next < reads.count()) {
                reads.fulfil(next++);
            }
        });
        std::thread resetter([&] {
            for (int i = 0; i < 200 && !done.load(); ++i) {
                // The pauses run from 50 to 449 microseconds in a fixed but uneven sequence: 50,
                // 87, 124 and so on, wrapping to 57 at the twelfth. The resets thus fall at varied
                // points of a pass.
                std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 400));
                prefetcher.reset();
            }
        });
        std::int64_t delivered = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // One pass holds 200 batches, so 3000 deliveries need at least 15 passes. The time limit
        // ends a run that is too slow, and the count checked afterwards reports it.
        while (delivered < 3000 && std::chrono::steady_clock::now() < deadline) {
            // Called on every turn because a reset by the other thread may have left no iteration
            // running; while one is running it adds nothing.
            prefetcher.start();
            try {
                const auto batch = prefetcher.next();
                // A reset can send the iteration back to row 0 between two calls, so the order of
                // offsets is not checked here, only that the rows match the offset the batch
                // itself gives.
                ASSERT_EQ(batch.offset % 10, 0);
                ASSERT_EQ(first_column_rows(batch), row_numbers_list(batch.offset, batch.offset + 10));
                ++delivered;
            } catch (const bifrost::stop_iteration&) {
                // Reset by the other thread, or drained: as a Python loop
                // does at the end of a pass, start again at row 0.
                prefetcher.reset();
            }
        }
        // Both threads use objects of this scope by reference and must be joined before it closes.
        done.store(true);
        resetter.join();
        reader.join();
        EXPECT_GE(delivered, 3000);
        // Cancels what is still in the queue, now that no other thread can reset or fulfil
        // anything.
        prefetcher.reset();
    }
    // Tasks still on the main queue hold the state until they have run.
    prepared();
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

// No responder is set, so the load is on the claiming of batches: a batch prepared by two threads,
// or by none, would show as wrong rows or a loop that stands still.
TEST_F(prefetcher_iteration, batches_stay_right_while_consumers_prepare_ahead_beside_the_main_queue_and_resets)
{
    // The loop and two more threads prepare batches ahead of the main-queue
    // thread (as waiting consumers do), while a fourth resets the
    // prefetcher at random moments. Every batch delivered holds its own
    // rows, and nothing is left waiting or alive at the end.
    auto a = std::make_shared<scripted_column>("a", 2000);
    std::weak_ptr<bifrost::async_prefetcher::impl> state;
    {
        bifrost::async_prefetcher prefetcher(view_of({a}), false, 10, true, {}, false, nullptr, plenty);
        ASSERT_EQ(prefetcher.state()->plan.queue_depth, 40);
        state = prefetcher.state();
        std::atomic<bool> done{false};
        std::vector<std::thread> helpers;
        for (int h = 0; h < 2; ++h) {
            helpers.emplace_back([&] {
                while (!done.load()) {
                    // False means there was nothing to prepare at the moment, not that the pass is
                    // over, so the helper yields and asks again.
                    if (!prefetcher.prepare_ahead()) {
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::thread resetter([&] {
            for (int i = 0; i < 200 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 400));
                prefetcher.reset();
            }
        });
        std::int64_t delivered = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (delivered < 3000 && std::chrono::steady_clock::now() < deadline) {
            prefetcher.start();
            try {
                auto taken = prefetcher.next_async();
                // The work is in the condition: the loop prepares batches, not necessarily its
                // own, until the one it took is ready or none is left to claim. In the latter case
                // another thread has it, and await waits for that thread.
                while (!taken.is_ready() && prefetcher.prepare_ahead()) {
                }
                const auto batch = await(std::move(taken));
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
        for (auto& helper : helpers) {
            helper.join();
        }
        EXPECT_GE(delivered, 3000);
        prefetcher.reset();
    }
    // The main queue may still hold preparing tasks, each with a reference to the state, so they
    // are run through before the state is expected to go.
    prepared();
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

} // namespace
} // namespace bifrost_test
