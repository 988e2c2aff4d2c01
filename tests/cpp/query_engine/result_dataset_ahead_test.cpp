// The result dataset made ahead for the next query: each query takes the
// one made while the query before ran, unless it is too old or its making
// failed; queries far apart make none ahead; the one made ahead is made
// under no query's trace; a failure to make the next leaves the query its
// own; after the exit's stop nothing is made ahead; queries from many
// threads never share one. Made a batch at a time, the datasets ahead serve
// the takes that follow in the order made, one making a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "base/trace_context.hpp"
#include "query_engine/results/result_dataset_ahead.hpp"
#include "support/marking_trace.hpp"

namespace {

using query_engine::result_dataset_ahead;
using query_engine::result_target;
using clock_type = result_dataset_ahead::clock;

constexpr std::chrono::seconds lifetime{1};

// Makes pending datasets, numbered in the order made, and settles each on
// demand: a making that is still pending when taken is settled afterwards
// with an error naming its number, so that a taken promise tells which
// making it is.
class makings {
public:
    result_dataset_ahead::maker maker()
    {
        return [this]() -> async::promise<result_target> {
            const std::lock_guard lock(mutex_);
            if (fail_next_ > 0) {
                --fail_next_;
                throw std::runtime_error("no dataset");
            }
            auto [handle, made] = async::make_promise_handle<result_target>();
            handles_.push_back(handle);
            return std::move(made);
        };
    }

    // Makes `count` datasets together, as one making.
    result_dataset_ahead::batch_maker batch_maker()
    {
        return [this](std::size_t count) {
            std::vector<async::promise<result_target>> made;
            auto one = maker();
            for (std::size_t i = 0; i < count; ++i) {
                made.push_back(one());
            }
            const std::lock_guard lock(mutex_);
            ++batches_;
            return made;
        };
    }

    // How many makings of `batch_maker` ran.
    std::size_t batches()
    {
        const std::lock_guard lock(mutex_);
        return batches_;
    }

    std::size_t count()
    {
        const std::lock_guard lock(mutex_);
        return handles_.size();
    }

    void fail_next(int times)
    {
        const std::lock_guard lock(mutex_);
        fail_next_ = times;
    }

    async::handle_base<result_target>& operator[](std::size_t i)
    {
        const std::lock_guard lock(mutex_);
        return handles_.at(i);
    }

    // Settles every making still pending with the error "made <number>".
    void name_pending()
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < handles_.size(); ++i) {
            if (!handles_[i].is_ready() && !handles_[i].is_cancelled()) {
                handles_[i].set_exception(std::make_exception_ptr(std::runtime_error("made " + std::to_string(i))));
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<async::handle_base<result_target>> handles_;
    int fail_next_ = 0;
    std::size_t batches_ = 0;
};

// "value" for a dataset, else the error's text.
std::string outcome(async::promise<result_target>& taken)
{
    try {
        static_cast<void>(taken.get());
        return "value";
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct test_clock {
    clock_type::time_point now = clock_type::time_point{} + std::chrono::hours(1);
    std::function<clock_type::time_point()> reader()
    {
        return [this] { return now; };
    }
};

TEST(result_dataset_ahead, each_take_gets_the_dataset_made_during_the_take_before)
{
    makings made;
    test_clock time;
    result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
    std::vector<async::promise<result_target>> taken;
    const std::size_t expected_made[] = {2, 3, 4};
    for (const auto expected : expected_made) {
        taken.push_back(ahead.take());
        EXPECT_EQ(made.count(), expected);
    }
    made.name_pending();
    // The first take made its own and the next; every later one took the
    // one made by the take before it.
    EXPECT_EQ(outcome(taken[0]), "made 0");
    EXPECT_EQ(outcome(taken[1]), "made 1");
    EXPECT_EQ(outcome(taken[2]), "made 2");
}

TEST(result_dataset_ahead, an_old_failed_or_cancelled_one_is_dropped_for_one_made_for_the_query)
{
    struct case_ {
        const char* name;
        clock_type::duration age;
        // How the making ahead has ended when the second take comes.
        enum { pending, value, error, cancelled } settled;
        const char* expected;
    };
    const case_ cases[] = {
        {"pending, at its lifetime", lifetime, case_::pending, "made 1"},
        {"pending, just past its lifetime", lifetime + std::chrono::nanoseconds(1), case_::pending, "made 2"},
        {"made, young", std::chrono::milliseconds(1), case_::value, "value"},
        {"made, past its lifetime", std::chrono::seconds(5), case_::value, "made 2"},
        {"failed", std::chrono::milliseconds(1), case_::error, "made 2"},
        {"cancelled", std::chrono::milliseconds(1), case_::cancelled, "made 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makings made;
        test_clock time;
        result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
        auto first = ahead.take();
        ASSERT_EQ(made.count(), 2U);
        switch (c.settled) {
        case case_::pending: break;
        case case_::value: made[1].set_value(result_target{}); break;
        case case_::error: made[1].set_exception(std::make_exception_ptr(std::runtime_error("disk full"))); break;
        case case_::cancelled: made[1].cancel(); break;
        }
        time.now += c.age;
        auto second = ahead.take();
        made.name_pending();
        EXPECT_EQ(outcome(second), c.expected);
        // Whichever served, the next one is made ahead when the second take
        // came within the lifetime of the first: the two made at the first
        // take, the one made for the query when none served, and the next.
        const auto served = std::string(c.expected) != "made 2";
        const auto close = c.age <= lifetime;
        EXPECT_EQ(made.count(), 2U + (served ? 0U : 1U) + (close ? 1U : 0U));
    }
}

// Takes further apart than the lifetime make one dataset each, their own;
// the first of a run of close takes makes the next ahead again.
TEST(result_dataset_ahead, takes_far_apart_make_none_ahead_until_they_come_close)
{
    makings made;
    test_clock time;
    result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
    struct step {
        clock_type::duration after;
        std::size_t made_then;
        const char* expected;
    };
    const step steps[] = {
        // The first makes its own and one ahead.
        {std::chrono::seconds(0), 2, "made 0"},
        // Far after it: the one ahead is too old; its own, none ahead.
        {std::chrono::seconds(5), 3, "made 2"},
        {std::chrono::seconds(5), 4, "made 3"},
        {lifetime + std::chrono::nanoseconds(1), 5, "made 4"},
        // Close after it: its own (none was ahead), and the next ahead.
        {std::chrono::milliseconds(10), 7, "made 5"},
        {std::chrono::milliseconds(10), 8, "made 6"},
        {lifetime, 9, "made 7"},
    };
    std::vector<async::promise<result_target>> taken;
    for (const auto& s : steps) {
        time.now += s.after;
        taken.push_back(ahead.take());
        EXPECT_EQ(made.count(), s.made_then) << s.expected;
    }
    made.name_pending();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(outcome(taken[i]), steps[i].expected) << "take " << i;
    }
}

// The query's own dataset is made under its trace; the one made ahead, for
// a query to come, under none.
TEST(result_dataset_ahead, the_dataset_made_ahead_belongs_to_no_query_trace)
{
    std::vector<int> traces;
    result_dataset_ahead ahead(
        [&traces]() -> async::promise<result_target> {
            traces.push_back(test_support::active_trace);
            return async::make_fulfilled_promise(result_target{});
        },
        lifetime);
    base::install_trace_context_provider(
        [] { return std::make_shared<test_support::marking_trace_snapshot>(test_support::active_trace); },
        std::make_shared<test_support::marking_trace_snapshot>(0));
    {
        const auto traced = base::activate_trace_context(std::make_shared<test_support::marking_trace_snapshot>(5));
        static_cast<void>(ahead.take());
        // The query's trace is its own again after the take.
        EXPECT_EQ(test_support::active_trace, 5);
    }
    base::remove_trace_context_provider();
    EXPECT_EQ(traces, (std::vector<int>{5, 0}));
}

TEST(result_dataset_ahead, a_making_that_throws_fails_only_the_take_that_needs_it)
{
    makings made;
    test_clock time;
    result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
    auto first = ahead.take();
    EXPECT_EQ(made.count(), 2U);
    auto second = ahead.take();
    EXPECT_EQ(made.count(), 3U);
    made.fail_next(1);
    // The making ahead during this take throws: logged, nothing ahead.
    auto third = ahead.take();
    EXPECT_EQ(made.count(), 3U);
    // So the next take makes its own; when that throws, the take throws.
    made.fail_next(1);
    EXPECT_THROW(static_cast<void>(ahead.take()), std::runtime_error);
    // Later takes work again.
    auto fourth = ahead.take();
    EXPECT_EQ(made.count(), 5U);
    made.name_pending();
    EXPECT_EQ(outcome(first), "made 0");
    EXPECT_EQ(outcome(second), "made 1");
    EXPECT_EQ(outcome(third), "made 2");
    EXPECT_EQ(outcome(fourth), "made 3");
}

TEST(result_dataset_ahead, after_stop_each_take_makes_its_own_and_none_ahead)
{
    makings made;
    test_clock time;
    result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
    auto first = ahead.take();
    ASSERT_EQ(made.count(), 2U);
    ahead.stop();
    auto second = ahead.take();
    auto third = ahead.take();
    EXPECT_EQ(made.count(), 4U);
    made.name_pending();
    EXPECT_EQ(outcome(second), "made 2");
    EXPECT_EQ(outcome(third), "made 3");
}

// A take that defers the next making makes none until asked; asked once,
// it makes one; a plain take since, a far take or the stop leave none to
// make.
TEST(result_dataset_ahead, a_deferring_take_leaves_the_next_making_to_one_later_call)
{
    struct step {
        enum { take, take_deferring, make_deferred, wait_long, stop } action;
        std::size_t made_then;
        const char* expected; // the taken one's outcome; nullptr when none is taken
    };
    struct case_ {
        const char* name;
        std::vector<step> steps;
    };
    const case_ cases[] = {
        {"the next is made only when asked, and once",
         {{step::take_deferring, 1, "made 0"},
          {step::make_deferred, 2, nullptr},
          {step::make_deferred, 2, nullptr},
          {step::take_deferring, 2, "made 1"},
          {step::make_deferred, 3, nullptr}}},
        {"unasked, the next take makes its own",
         {{step::take_deferring, 1, "made 0"}, {step::take_deferring, 2, "made 1"}, {step::make_deferred, 3, nullptr}}},
        {"a plain take since made the next itself",
         {{step::take_deferring, 1, "made 0"},
          {step::take, 3, "made 1"},
          {step::make_deferred, 3, nullptr},
          {step::take_deferring, 3, "made 2"}}},
        {"a take long after the one before leaves none to make",
         {{step::take_deferring, 1, "made 0"},
          {step::make_deferred, 2, nullptr},
          {step::wait_long, 2, nullptr},
          {step::take_deferring, 3, "made 2"},
          {step::make_deferred, 3, nullptr}}},
        {"after the stop none is made ahead",
         {{step::take_deferring, 1, "made 0"}, {step::stop, 1, nullptr}, {step::make_deferred, 1, nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makings made;
        test_clock time;
        result_dataset_ahead ahead(made.maker(), lifetime, time.reader());
        std::vector<std::pair<async::promise<result_target>, const char*>> taken;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& s = c.steps[i];
            switch (s.action) {
            case step::take: taken.emplace_back(ahead.take(), s.expected); break;
            case step::take_deferring: taken.emplace_back(ahead.take_deferring_next(), s.expected); break;
            case step::make_deferred: ahead.make_deferred(); break;
            case step::wait_long: time.now += 5 * lifetime; break;
            case step::stop: ahead.stop(); break;
            }
            EXPECT_EQ(made.count(), s.made_then);
        }
        made.name_pending();
        for (auto& [promise, expected] : taken) {
            EXPECT_EQ(outcome(promise), expected);
        }
    }
}

TEST(result_dataset_ahead, a_batch_made_ahead_serves_the_next_takes_in_order_one_making_a_batch)
{
    for (const bool deferring : {false, true}) {
        SCOPED_TRACE(deferring ? "deferring takes" : "plain takes");
        makings made;
        test_clock time;
        result_dataset_ahead ahead(made.batch_maker(), 3, lifetime, time.reader());
        std::vector<async::promise<result_target>> taken;
        // (datasets made, makings) after each take: the first makes its own
        // and a batch; the fourth empties the batch and makes the next.
        const std::pair<std::size_t, std::size_t> expected[] = {{4, 2}, {4, 2}, {4, 2}, {7, 3}, {7, 3}};
        for (const auto& [datasets, batches] : expected) {
            if (deferring) {
                taken.push_back(ahead.take_deferring_next());
                ahead.make_deferred();
            } else {
                taken.push_back(ahead.take());
            }
            time.now += std::chrono::milliseconds(1);
            EXPECT_EQ(made.count(), datasets);
            EXPECT_EQ(made.batches(), batches);
        }
        made.name_pending();
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(outcome(taken[i]), "made " + std::to_string(i));
        }
    }
}

TEST(result_dataset_ahead, the_old_or_failed_datasets_of_a_batch_are_dropped_for_one_made_for_the_query)
{
    struct case_ {
        const char* name;
        clock_type::duration age;
        // Whether the first dataset of the batch has failed.
        bool first_failed;
        const char* expected;
    };
    const case_ cases[] = {
        {"young", std::chrono::milliseconds(1), false, "made 1"},
        {"young, the first failed", std::chrono::milliseconds(1), true, "made 2"},
        {"past its lifetime", lifetime + std::chrono::nanoseconds(1), false, "made 4"},
        {"past its lifetime, the first failed", lifetime + std::chrono::milliseconds(1), true, "made 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makings made;
        test_clock time;
        result_dataset_ahead ahead(made.batch_maker(), 3, lifetime, time.reader());
        auto first = ahead.take();
        ASSERT_EQ(made.count(), 4U);
        if (c.first_failed) {
            made[1].set_exception(std::make_exception_ptr(std::runtime_error("failed")));
        }
        time.now += c.age;
        auto second = ahead.take();
        made.name_pending();
        EXPECT_EQ(outcome(second), c.expected);
    }
}

// Takes from many threads at once, plain ones and deferring ones followed
// by their makings (as queries submitted together run them): no two get
// the same making, and with plain takes all but at most one making ahead
// plus the surplus ones dropped are taken.
TEST(result_dataset_ahead, takes_from_many_threads_never_share_a_dataset)
{
    for (const auto& [deferring, batch] : {std::pair{false, std::size_t{1}}, std::pair{true, std::size_t{1}},
                                           std::pair{false, std::size_t{4}}, std::pair{true, std::size_t{4}}}) {
        SCOPED_TRACE(std::string(deferring ? "deferring takes" : "plain takes") + ", batches of " +
                     std::to_string(batch));
        makings made;
        // One at a time through the plain maker, as the datasets of a
        // single making are made.
        const auto made_ahead = batch == 1
                                    ? std::make_unique<result_dataset_ahead>(made.maker(), lifetime)
                                    : std::make_unique<result_dataset_ahead>(made.batch_maker(), batch, lifetime);
        auto& ahead = *made_ahead;
        constexpr int threads = 8;
        constexpr int takes = 200;
        std::vector<std::vector<async::promise<result_target>>> taken(threads);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&ahead, &mine = taken[t], deferring] {
                for (int i = 0; i < takes; ++i) {
                    if (deferring) {
                        mine.push_back(ahead.take_deferring_next());
                        ahead.make_deferred();
                    } else {
                        mine.push_back(ahead.take());
                    }
                }
            });
        }
        for (auto& thread : running) {
            thread.join();
        }
        made.name_pending();
        std::set<std::string> seen;
        for (auto& mine : taken) {
            for (auto& promise : mine) {
                const auto text = outcome(promise);
                EXPECT_EQ(text.rfind("made ", 0), 0U) << text;
                EXPECT_TRUE(seen.insert(text).second) << text << " was taken twice";
            }
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * takes));
        if (!deferring) {
            EXPECT_GE(made.count(), seen.size() + 1);
        }
    }
}

} // namespace
