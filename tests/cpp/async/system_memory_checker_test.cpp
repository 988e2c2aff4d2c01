/*
 * Checks how the memory checker tells queues to hold back workers when little memory is left, and
 * to resume them later. All tests work on the one instance: injected_memory replaces its probe,
 * check() takes a sample at once, and observers or queues react to the verdict. Probe and
 * observers stay with that instance between tests, so each test has to take back what it added.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/system_memory_checker.hpp"
#include "test_support.hpp"

namespace {

using async::system_memory_checker;
using async_test::counter;
using async_test::gate;
using async_test::journal;

constexpr std::uint64_t mib = 1024 * 1024;

// Replaces the checker's memory probe with a value the test sets, for the
// life of the object.
class injected_memory {
public:
    explicit injected_memory(std::uint64_t left) : left_(std::make_shared<std::atomic<std::uint64_t>>(left))
    {
        // The probe shares ownership of the value, so set() takes effect at the next sample, and a
        // probe call still running when this object ends reads valid memory.
        previous_ = system_memory_checker::instance()->set_memory_probe(
            [left = left_]() -> std::optional<std::uint64_t> { return left->load(); });
    }
    // Puts back the probe found at construction, so objects that overlap must end in reverse
    // order, as locals in nested scopes do.
    ~injected_memory() { system_memory_checker::instance()->set_memory_probe(std::move(previous_)); }
    void set(std::uint64_t left) { left_->store(left); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> left_;
    system_memory_checker::memory_probe previous_;
};

class recording_observer final : public system_memory_checker::consumer_observer {
public:
    void set_allowed(bool allowed) override
    {
        last = allowed ? 1 : 0;
        if (allowed) {
            paused = false;
        }
    }
    bool has_paused_worker() override { return paused.load(); }

    // -1 means that no verdict has arrived, so a check that skips the observer matches neither 0
    // nor 1.
    std::atomic<int> last{-1};
    std::atomic<bool> paused{true};
};

TEST(system_memory_checker, at_most_200_mib_left_is_pressure)
{
    struct sample {
        std::uint64_t left;
        int expected; // 0: set_allowed(false), 1: set_allowed(true)
    };
    // The limit is 200 * 1024 * 1024 = 209715200 bytes. Exactly that much still counts as
    // pressure; one byte more does not.
    const std::vector<sample> cases = {
        {150 * mib, 0},
        {209715200, 0},
        {209715201, 1},
        {8192 * mib, 1},
    };
    auto checker = system_memory_checker::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        injected_memory memory(c.left);
        auto observer = std::make_shared<recording_observer>();
        checker->add_observer(observer);
        checker->check();
        EXPECT_EQ(observer->last.load(), c.expected);
        // Observers left behind would break the next test, which starts by asserting that there
        // are none.
        checker->remove_observer(observer.get());
    }
}

TEST(system_memory_checker, sampling_stops_when_the_last_observing_queue_goes)
{
    auto checker = system_memory_checker::instance();
    ASSERT_EQ(checker->observer_count(), 0u);
    {
        async::bg_queue a(1, true);
        async::bg_queue b(1, true);
        async::bg_queue ignored(1, false);
        // Only queues built with true as the second argument observe the checker: a and b count,
        // the third does not.
        EXPECT_EQ(checker->observer_count(), 2u);
        EXPECT_TRUE(checker->is_sampling());
    }
    EXPECT_EQ(checker->observer_count(), 0u);
    EXPECT_FALSE(checker->is_sampling());
}

TEST(system_memory_checker, pressure_leaves_one_worker_draining_and_recovery_resumes_all)
{
    injected_memory memory(8192 * mib);
    async::bg_queue q(3, true);
    auto checker = system_memory_checker::instance();

    // Every worker holds a task while the pressure starts.
    gate release;
    counter started;
    for (int i = 0; i < 3; ++i) {
        q.submit([&] {
            started.arrive();
            release.wait();
        });
    }
    // Pressure must begin with all three workers inside a task, so that each of them meets it when
    // it comes back for more work.
    ASSERT_TRUE(started.wait_for_count(3));
    memory.set(150 * mib);
    checker->check();

    journal<std::string> ran_on;
    counter done;
    for (int i = 0; i < 9; ++i) {
        q.submit([&] {
            ran_on.add(async_test::current_thread_name());
            done.arrive();
        });
    }
    release.open();
    // Every worker is woken, so those that take no task are held back by the pressure and not by a
    // missing wake-up.
    q.wake_all();
    ASSERT_TRUE(done.wait_for_count(9));
    const auto names = ran_on.entries();
    // The set drops repeated names: nine tasks leaving one name means that a single worker ran
    // them all.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1u);
    EXPECT_TRUE(checker->is_sampling());
    EXPECT_TRUE(async::bg_queue::of(q)->has_paused_worker());

    // Recovery wakes paused workers one per sample until none is left.
    memory.set(4096 * mib);
    const auto deadline = std::chrono::steady_clock::now() + async_test::bounded;
    // One check may leave workers paused, so sampling goes on until none is, with a deadline to
    // end the loop if recovery stalls.
    while (async::bg_queue::of(q)->has_paused_worker() && std::chrono::steady_clock::now() < deadline) {
        checker->check();
        std::this_thread::yield();
    }
    EXPECT_FALSE(async::bg_queue::of(q)->has_paused_worker());

    // All three workers take tasks again: three tasks run at once.
    gate all_running;
    counter concurrent;
    for (int i = 0; i < 3; ++i) {
        q.submit([&] {
            concurrent.arrive();
            // Each task keeps its worker until the gate opens, so the count reaches 3 only when
            // three workers run at once; with two it would stop at 2.
            all_running.wait();
        });
    }
    q.wake_all();
    EXPECT_TRUE(concurrent.wait_for_count(3));
    all_running.open();
}

} // namespace
