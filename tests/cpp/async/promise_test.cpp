/*
 * Exercises the promise itself: taking results, settling, continuations, cancellation with
 * cleanup, conversion to std::future and work run on background queues. Many tests are tables
 * whose rows hold a lambda that builds or runs one case, next to the states, texts or counts
 * expected of it. Where a worker is involved, gates and hold_worker fix the order of events, and a
 * trailing empty task on a single-worker queue serves as a barrier: once its future is ready, the
 * tasks queued before it are finished. Shared expectations are the two texts for a result already
 * taken and for a cancelled operation.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::hold_worker;
using async_test::journal;

// Turns the way a call ends into text that can be compared. Only exceptions derived from
// std::exception are caught; others would leave the function and fail the test.
std::string error_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(promise, second_get_throws_request_already_handled)
{
    auto p = async::make_fulfilled_promise(std::string("value"));
    EXPECT_EQ(p.get(), "value");
    EXPECT_EQ(error_text([&] { p.get(); }), "Request already handled");

    // Asking too early gives the same error as asking twice, but it takes nothing: once the
    // producer has stored 3, get still delivers it, and only the call after that fails again.
    auto [producer, pending] = async::make_promise_handle<int>();
    EXPECT_EQ(error_text([&] { pending.get(); }), "Request already handled");
    producer.set_value(3);
    EXPECT_EQ(pending.get(), 3);
    EXPECT_EQ(error_text([&] { pending.get(); }), "Request already handled");

    auto failed = async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("bad")));
    EXPECT_TRUE(failed.has_exception());
    // A stored exception is taken by get just like a value, so the second call no longer reports
    // "bad".
    EXPECT_EQ(error_text([&] { failed.get(); }), "bad");
    EXPECT_EQ(error_text([&] { failed.get(); }), "Request already handled");
}

// A producer of no value settled from another promise's result: done for a
// value, the same exception for a failure, cancelled for neither.
TEST(promise, settle_as_done_passes_on_how_a_result_ended)
{
    struct expectation {
        std::string name;
        // Builds a result<int> in one of its states and passes it to the void producer.
        std::function<void(async::handle_base<void>&)> settle;
        bool value, exception, cancelled;
    };
    const std::vector<expectation> cases = {
        {"value",
         [](async::handle_base<void>& h) {
             async::result<int> r;
             // The alternative is chosen by index, not by type, and 7 is only a filler: the void
             // promise can show no more than that there was a value.
             r.state.emplace<async::result<int>::value_index>(7);
             async::settle_as_done(h, r);
         },
         true, false, false},
        {"exception",
         [](async::handle_base<void>& h) {
             async::result<int> r;
             r.state = std::make_exception_ptr(std::logic_error("went wrong"));
             async::settle_as_done(h, r);
         },
         false, true, false},
        {"neither", [](async::handle_base<void>& h) { async::settle_as_done(h, async::result<int>()); }, false, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [handle, p] = async::make_promise_handle<void>();
        c.settle(handle);
        // is_ready is true for a failure as well, so a plain success needs both conditions. The
        // states are read before get, which takes the result.
        EXPECT_EQ(p.is_ready() && !p.has_exception(), c.value);
        EXPECT_EQ(p.has_exception(), c.exception);
        EXPECT_EQ(p.is_cancelled(), c.cancelled);
        if (c.exception) {
            EXPECT_EQ(error_text([&] { p.get(); }), "went wrong");
        }
    }
}

// A producer settled from another promise's result: its value, the same
// exception, or cancelled when the result holds neither (a producer left
// unsettled would keep its consumer waiting for ever).
TEST(promise, settle_with_passes_on_the_value_the_exception_or_the_cancellation)
{
    struct expectation {
        std::string name;
        async::result<int> outcome;
        // Empty when no value is expected, in which case get is not tried for one.
        std::optional<int> value;
        bool exception, cancelled;
    };
    // Filled row by row, because an initializer list would copy the results it holds into the
    // vector.
    std::vector<expectation> cases;
    cases.push_back({"value", {}, 7, false, false});
    cases.back().outcome.state.emplace<async::result<int>::value_index>(7);
    cases.push_back({"exception", {}, std::nullopt, true, false});
    cases.back().outcome.state = std::make_exception_ptr(std::logic_error("went wrong"));
    cases.push_back({"cancelled", {}, std::nullopt, false, true});
    cases.back().outcome.state.emplace<async::result<int>::cancelled_index>();
    // The result stays as default construction left it, neither settled nor cancelled, and must
    // still end its promise as cancelled.
    cases.push_back({"pending", {}, std::nullopt, false, true});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [handle, p] = async::make_promise_handle<int>();
        // The outcome is moved out of its row, which is why the loop takes the rows by non-const
        // reference.
        async::settle_with(handle, std::move(c.outcome));
        EXPECT_EQ(p.has_exception(), c.exception);
        EXPECT_EQ(p.is_cancelled(), c.cancelled);
        if (c.value) {
            EXPECT_EQ(p.get(), *c.value);
        }
        if (c.exception) {
            EXPECT_EQ(error_text([&] { p.get(); }), "went wrong");
        }
    }
    // The void case on its own: the value alternative carries no data, yet it has to be set for
    // the result to count as done.
    auto [done, finished] = async::make_promise_handle<void>();
    async::result<void> outcome;
    outcome.state.emplace<async::result<void>::value_index>();
    async::settle_with(done, std::move(outcome));
    EXPECT_TRUE(finished.is_ready());
    EXPECT_FALSE(finished.has_exception());
}

TEST(promise, states_report_ready_exception_cancelled_and_progress)
{
    struct expectation {
        std::string name;
        // A factory rather than a finished promise, so that each row makes its promise right
        // before it is checked.
        std::function<async::promise<void>()> make;
        bool ready, exception, cancelled;
        float progress;
    };
    const std::vector<expectation> cases = {
        {"void success", [] { return async::make_fulfilled_void(); }, true, false, false, 1.0f},
        {"void failure", [] { return async::make_error_promise<void>(std::make_exception_ptr(std::logic_error("x"))); },
         true, true, false, 1.0f},
        {"pending",
         [kept = std::make_shared<std::vector<async::handle_base<void>>>()] {
             auto [producer, consumer] = async::make_promise_handle<void>();
             kept->push_back(std::move(producer));
             return std::move(consumer);
         },
         false, false, false, 0.0f},
        {"producer gone", [] { return async::make_promise_handle<void>().second; }, false, false, true, 0.0f},
        {"cancelled",
         [] {
             // Cancelling takes back a success nobody has taken: is_ready turns false and progress
             // falls from 1 to 0.
             auto p = async::make_fulfilled_void();
             p.cancel();
             return p;
         },
         false, false, true, 0.0f},
        {"empty", [] { return async::promise<void>(); }, false, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        EXPECT_EQ(p.is_ready(), c.ready);
        EXPECT_EQ(p.has_exception(), c.exception);
        EXPECT_EQ(p.is_cancelled(), c.cancelled);
        EXPECT_EQ(p.progress(), c.progress);
    }
    async::promise<int> empty;
    // Cancelling a promise that has no state behind it also reports success.
    EXPECT_TRUE(empty.cancel());
}

TEST(promise, a_continuation_on_an_empty_promise_is_refused_and_never_called)
{
    bool called = false;
    async::promise<int> empty;
    // Written out instead of EXPECT_THROW so that the message can be checked too. Reaching the
    // line after then means the call was accepted, which is reported as a failure.
    try {
        empty.then([&](async::result<int>&&) { called = true; }, async::continuation_target::any_thread());
        ADD_FAILURE() << "then on an empty promise returned";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Request already handled");
    }
    // The chaining form installs its first stage the same way.
    EXPECT_THROW((void)std::move(empty).then([&](int) { called = true; }, async::continuation_target::any_thread()),
                 std::domain_error);
    EXPECT_FALSE(called);
}

TEST(promise, continuation_runs_on_the_main_queue_inline_there_and_posted_from_elsewhere)
{
    async_test::scoped_main_queue main;
    // Attached from the test thread after the value is stored: posted.
    journal<std::string> where;
    gate first;
    // The value is there before then is called, so the thread it runs on is decided by the default
    // target alone.
    auto p = async::make_fulfilled_promise(5);
    p.then([&](async::result<int>&& r) {
        where.add(async_test::current_thread_name() + ":" + std::to_string(std::move(r).get()));
        first.open();
    });
    // Waiting here puts the first entry into the journal before the second part starts, which
    // keeps the expected order fixed.
    ASSERT_TRUE(first.wait());

    // Attached on the main-queue thread: runs inline, before the task returns.
    gate second;
    main.get().submit([&] {
        auto q = async::make_fulfilled_promise(6);
        bool ran_inline = false;
        q.then([&](async::result<int>&& r) {
            ran_inline = true;
            where.add(async_test::current_thread_name() + ":" + std::to_string(std::move(r).get()));
        });
        where.add(ran_inline ? "inline" : "deferred");
        second.open();
    });
    ASSERT_TRUE(second.wait());
    // The order of the last two entries is the proof: "MainQueueThread:6" was written before then
    // returned. A posted continuation would have left "deferred" there first.
    EXPECT_EQ(where.entries(), (std::vector<std::string>{"MainQueueThread:5", "MainQueueThread:6", "inline"}));
}

TEST(promise, continuation_receives_the_exception_and_the_result_is_then_taken)
{
    auto [producer, p] = async::make_promise_handle<int>();
    journal<std::string> seen;
    p.then([&](async::result<int>&& r) { seen.add(error_text([&] { std::move(r).get(); })); },
           async::continuation_target::any_thread());
    // With any_thread the continuation runs inside this call, on the test's own thread, so the
    // journal can be read on the next line without waiting.
    producer.set_exception(std::make_exception_ptr(std::runtime_error("late failure")));
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"late failure"});
    // The promise stays ready after its continuation has used up the result; only taking it again
    // is refused.
    EXPECT_TRUE(p.is_ready());
    EXPECT_EQ(error_text([&] { p.get(); }), "Request already handled");
}

// Each way a promise can be cancelled, with the count of cleanup calls it
// must make: exactly once when work succeeded for nobody, never otherwise.
TEST(promise, cancellation_calls_the_cleanup_exactly_once)
{
    struct scenario {
        std::string name;
        // Plays one scenario from start to end and adds to cleanups through the cleanup it
        // installs.
        std::function<void(std::atomic<int>& cleanups)> run;
        int expected;
    };
    const std::vector<scenario> cases = {
        {"value held, then cancelled twice",
         [](std::atomic<int>& n) {
             auto p = async::make_fulfilled_promise(1);
             p.set_cleanup([&] { ++n; });
             EXPECT_TRUE(p.cancel());
             p.cancel();
             EXPECT_TRUE(p.is_cancelled());
             // A cancelled promise no longer counts as ready, though its value had been stored.
             EXPECT_FALSE(p.is_ready());
         },
         1},
        {"value stored after cancel",
         [](std::atomic<int>& n) {
             auto [producer, p] = async::make_promise_handle<int>();
             p.set_cleanup([&] { ++n; });
             p.cancel();
             // The first value arrives for nobody and sets off the cleanup; the second must not
             // set it off again.
             producer.set_value(2);
             producer.set_value(3);
         },
         1},
        {"exception stored after cancel",
         [](std::atomic<int>& n) {
             auto [producer, p] = async::make_promise_handle<int>();
             p.set_cleanup([&] { ++n; });
             p.cancel();
             // A failure leaves nothing to clean up, so the count stays 0.
             producer.set_exception(std::make_exception_ptr(std::runtime_error("e")));
         },
         0},
        {"value taken, then cancelled",
         [](std::atomic<int>& n) {
             auto p = async::make_fulfilled_promise(1);
             p.set_cleanup([&] { ++n; });
             // Once taken, the value belongs to the caller, and a later cancel must not clean it
             // up underneath them.
             EXPECT_EQ(p.get(), 1);
             p.cancel();
         },
         0},
        {"queued task erased by cancel",
         [](std::atomic<int>& n) {
             async::bg_queue q(1);
             gate release;
             // Occupies the only worker, so the next task is sure to be still queued when it is
             // cancelled.
             ASSERT_TRUE(hold_worker(q, release));
             std::atomic<bool> ran{false};
             auto p = async::run_on_bg_queue(q, [&] {
                 ran = true;
                 return 1;
             });
             p.set_cleanup([&] { ++n; });
             // The cleanup is expected once here although the task never runs, and the second
             // cancel adds nothing.
             EXPECT_TRUE(p.cancel());
             p.cancel();
             release.open();
             EXPECT_EQ(q.pending_count(), 0u);
             // The barrier: with one worker, this task ends only after anything queued before it,
             // so ran is final when it is read.
             async::to_std_future(async::run_on_bg_queue(q, [] { return 0; })).get();
             EXPECT_FALSE(ran.load());
         },
         1},
        {"running task cancelled, then succeeds",
         [](std::atomic<int>& n) {
             async::bg_queue q(1);
             gate started, release;
             auto p = async::run_on_bg_queue(q, [&] {
                 started.open();
                 release.wait();
                 return 1;
             });
             p.set_cleanup([&] { ++n; });
             // Without this wait the cancel might come before the task has begun, which would be
             // the scenario above instead.
             ASSERT_TRUE(started.wait());
             p.cancel();
             release.open();
             // Waits until the worker has finished the cancelled task and handed in its value, for
             // that is when the cleanup runs.
             async::to_std_future(async::run_on_bg_queue(q, [] { return 0; })).get();
             EXPECT_TRUE(p.is_cancelled());
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> cleanups{0};
        c.run(cleanups);
        EXPECT_EQ(cleanups.load(), c.expected);
    }
}

TEST(promise, cancelled_promise_drops_its_continuation_uncalled)
{
    auto [producer, p] = async::make_promise_handle<int>();
    bool called = false;
    p.then([&](async::result<int>&&) { called = true; }, async::continuation_target::any_thread());
    p.cancel();
    producer.set_value(1);
    // Attaching after the cancel is accepted, unlike on an empty promise, but this continuation is
    // dropped as well.
    p.then([&](async::result<int>&&) { called = true; }, async::continuation_target::any_thread());
    EXPECT_FALSE(called);
}

TEST(promise, std_future_gets_value_error_or_cancellation)
{
    EXPECT_EQ(async::to_std_future(async::make_fulfilled_promise(4)).get(), 4);
    EXPECT_EQ(error_text([] { async::to_std_future(async::make_fulfilled_void()).get(); }), "no error");
    EXPECT_EQ(error_text([] {
                  async::to_std_future(async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("f"))))
                      .get();
              }),
              "f");

    auto [producer, p] = async::make_promise_handle<int>();
    // Passed as an lvalue, so p stays usable for the cancel below; the orphan further down is
    // moved in, leaving its producer as the only other end.
    auto future = async::to_std_future(p);
    p.cancel();
    EXPECT_EQ(error_text([&] { future.get(); }), "The async operation was cancelled.");

    // A producer that goes away without a result ends the future the same way.
    auto [gone_producer, orphan] = async::make_promise_handle<int>();
    auto orphan_future = async::to_std_future(std::move(orphan));
    // Replaces the producer by an empty one, which gives up the hold on the shared state without
    // settling it.
    gone_producer = {};
    EXPECT_THROW(orphan_future.get(), async::operation_cancelled);
}

TEST(promise, std_future_can_be_waited_on_from_the_main_queue_thread)
{
    async_test::scoped_main_queue main;
    async::bg_queue q(1);
    journal<int> got;
    gate done;
    main.get().submit([&] {
        // Blocks the main-queue thread until the worker is done. If the result had to travel
        // through the main queue, this get would wait for a task that could not run, and the gate
        // below would never open.
        got.add(async::to_std_future(async::run_on_bg_queue(q, [] { return 42; })).get());
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(got.entries(), std::vector<int>{42});
}

TEST(promise, bg_queue_promise_carries_value_error_and_reports_abandonment)
{
    async::bg_queue q(2);
    EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(q, [] { return std::string("done"); })).get(), "done");
    EXPECT_EQ(
        error_text([&] {
            async::to_std_future(async::run_on_bg_queue(q, []() -> int { throw std::runtime_error("task"); })).get();
        }),
        "task");

    // Dropped from its queue without running: the promise ends cancelled.
    async::bg_queue one(1);
    gate release;
    ASSERT_TRUE(hold_worker(one, release));
    auto dropped = async::run_on_bg_queue(one, [] { return 1; });
    // Drops the waiting task while the worker is still held, so it is certain not to have started.
    // Its promise is cancelled by the time clear returns.
    one.clear();
    EXPECT_TRUE(dropped.is_cancelled());
    release.open();

    // Having no queue is reported through the promise as an exception; the call does not throw and
    // the promise is not cancelled.
    auto no_queue = async::run_on_bg_queue(async::queue{}, [] { return 1; });
    EXPECT_TRUE(no_queue.has_exception());
}

// A continuation too large for a type-erased function's own storage, which
// checks the bytes it carries and counts its live copies.
class large_continuation {
public:
    large_continuation(journal<std::string>& seen, bool throws) : seen_(&seen), throws_(throws)
    {
        // Gives each word a value that depends on its position, so lost or shifted bytes show. The
        // product may exceed 64 bits, where unsigned arithmetic wraps around in a defined way, and
        // the check repeats the same formula.
        for (std::size_t i = 0; i < pattern_.size(); ++i) {
            pattern_[i] = (i + 1) * 0x9e3779b97f4a7c15ull;
        }
        ++live;
    }
    // Counts the new object without uncounting the old one, which still exists and will count
    // itself out in its own destructor. That keeps live equal to the number of objects however
    // often the continuation is moved.
    large_continuation(large_continuation&& other) noexcept
        : pattern_(other.pattern_)
        , seen_(other.seen_)
        , throws_(other.throws_)
    {
        ++live;
    }
    large_continuation& operator=(large_continuation&&) = delete;
    ~large_continuation() { --live; }

    void operator()(async::result<int>&& r)
    {
        bool intact = true;
        for (std::size_t i = 0; i < pattern_.size(); ++i) {
            intact = intact && pattern_[i] == (i + 1) * 0x9e3779b97f4a7c15ull;
        }
        // Recorded before the possible throw, so a throwing continuation still leaves its entry.
        seen_->add((intact ? "intact " : "damaged ") + std::to_string(std::move(r).get()));
        if (throws_) {
            throw std::runtime_error("continuation failed");
        }
    }

    // Shared by all instances and atomic, because they are moved and destroyed on worker threads
    // too. It must be back at 0 between scenarios.
    static inline std::atomic<int> live{0};

private:
    // 32 words of 8 bytes, 256 bytes in all, which is what makes the object large.
    std::array<std::uint64_t, 32> pattern_{};
    journal<std::string>* seen_;
    bool throws_;
};

// Each way such a continuation ends: it runs once with what it carries, or
// is destroyed uncalled, and no copy of it outlives the promise or the task
// it was packed into.
TEST(promise, a_continuation_too_large_to_store_in_place_runs_once_or_is_dropped_uncalled)
{
    // Guards the point of the test: should the class shrink to four pointers or less, it might fit
    // in place and the rows would no longer cover the large case.
    static_assert(sizeof(large_continuation) > 4 * sizeof(void*));
    async_test::scoped_main_queue main;
    struct scenario {
        std::string name;
        std::function<void(journal<std::string>& seen, journal<std::string>& errors)> run;
        std::vector<std::string> seen, errors;
    };
    const std::vector<scenario> cases = {
        {"settled, posted to a worker",
         [](journal<std::string>& seen, journal<std::string>&) {
             async::bg_queue q(1);
             auto p = async::make_fulfilled_promise(7);
             p.then(large_continuation(seen, false), async::continuation_target::on(q));
             // The barrier task is queued behind the posted continuation, so its end means the
             // continuation has run.
             async::to_std_future(async::run_on_bg_queue(q, [] { return 0; })).get();
         },
         {"intact 7"},
         {}},
        {"stored by a worker, posted to the main queue",
         [&main](journal<std::string>& seen, journal<std::string>&) {
             async::bg_queue q(1);
             auto [producer, p] = async::make_promise_handle<int>();
             // No target given, so the continuation goes to the main queue although a worker
             // stores the value.
             p.then(large_continuation(seen, false));
             async::to_std_future(async::run_on_bg_queue(q, [producer = producer] {
                 producer.set_value(8);
                 return 0;
             })).get();
             // The worker has only posted the continuation by now; draining the main queue lets it
             // run before seen is compared.
             ASSERT_TRUE(main.drain());
         },
         {"intact 8"},
         {}},
        {"stored here, run where it was stored",
         [](journal<std::string>& seen, journal<std::string>&) {
             auto [producer, p] = async::make_promise_handle<int>();
             p.then(large_continuation(seen, false), async::continuation_target::any_thread());
             producer.set_value(9);
         },
         {"intact 9"},
         {}},
        {"cancelled before its result",
         [](journal<std::string>& seen, journal<std::string>&) {
             auto [producer, p] = async::make_promise_handle<int>();
             p.then(large_continuation(seen, false), async::continuation_target::any_thread());
             p.cancel();
             // Comes too late: the continuation was dropped by the cancel and must not be called
             // for this value.
             producer.set_value(10);
         },
         {},
         {}},
        {"throws on a worker, which goes on",
         [](journal<std::string>& seen, journal<std::string>& errors) {
             async::bg_queue q(1);
             // Receives what a task on this queue throws. It runs on the worker, and the barrier
             // below makes sure it is done before errors is read.
             q.set_error_handler([&errors](std::exception_ptr e) {
                 try {
                     std::rethrow_exception(e);
                 } catch (const std::exception& ex) {
                     errors.add(ex.what());
                 }
             });
             auto first = async::make_fulfilled_promise(11);
             first.then(large_continuation(seen, true), async::continuation_target::on(q));
             // Queued behind the throwing continuation on the same single worker, so "intact 12"
             // shows that the worker survived the exception.
             auto second = async::make_fulfilled_promise(12);
             second.then(large_continuation(seen, false), async::continuation_target::on(q));
             async::to_std_future(async::run_on_bg_queue(q, [] { return 0; })).get();
         },
         {"intact 11", "intact 12"},
         {"continuation failed"}},
        {"posted to a queue cleared before it runs",
         [](journal<std::string>& seen, journal<std::string>&) {
             async::bg_queue q(1);
             gate release;
             ASSERT_TRUE(hold_worker(q, release));
             auto p = async::make_fulfilled_promise(13);
             p.then(large_continuation(seen, false), async::continuation_target::on(q));
             // The continuation is still waiting behind the held worker and is destroyed here
             // without a call, though its promise was fulfilled.
             q.clear();
             release.open();
             async::to_std_future(async::run_on_bg_queue(q, [] { return 0; })).get();
         },
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal<std::string> seen, errors;
        c.run(seen, errors);
        EXPECT_EQ(seen.entries(), c.seen);
        EXPECT_EQ(errors.entries(), c.errors);
        // Checked after run has returned, when its local promises and queues are gone, so anything
        // still counted would be a leaked continuation.
        EXPECT_EQ(large_continuation::live.load(), 0);
    }
}

TEST(promise, random_id_is_never_zero_and_never_repeats)
{
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 100000; ++i) {
        const auto id = async::impl::random_id();
        ASSERT_NE(id, 0u);
        // insert reports false for an id already in the set. If the ids are spread evenly over 64
        // bits, 100000 of them form about 5e9 pairs against 1.8e19 values, so a chance repeat has
        // odds of roughly one in 3.7 billion.
        ASSERT_TRUE(seen.insert(id).second);
    }
}

} // namespace
