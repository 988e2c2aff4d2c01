// A queue may be released while handles of its tasks are still in use: by a
// task on its own thread that held the last reference, or by another thread
// while owners are releasing, waiting on or re-prioritising their handles.
// No handle operation may then reach the queue's freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;

struct queue_kind {
    std::string name;
    std::function<async::queue()> make;
};

const std::vector<queue_kind>& queue_kinds()
{
    static const std::vector<queue_kind> kinds = {
        {"main queue", [] { return async::queue(async::main_queue()); }},
        {"pool of one worker", [] { return async::queue(async::bg_queue(1)); }},
        {"pool of three workers", [] { return async::queue(async::bg_queue(3)); }},
    };
    return kinds;
}

// What an owner does with its handle.
struct handle_operation {
    std::string name;
    std::function<void(async::queue::id_type&)> apply;
};

const std::vector<handle_operation>& handle_operations()
{
    static const std::vector<handle_operation> operations = {
        {"release_handle", [](async::queue::id_type& h) { async::queue::release_handle(h); }},
        {"wait", [](async::queue::id_type& h) { async::queue::wait(h); }},
        {"erase_or_wait", [](async::queue::id_type& h) { async::queue::erase_or_wait(h); }},
        {"erase", [](async::queue::id_type& h) { async::queue::erase(h); }},
        {"detach", [](async::queue::id_type& h) { async::queue::detach(h); }},
        {"priority", [](async::queue::id_type& h) { async::queue::priority(h); }},
        {"set_priority", [](async::queue::id_type& h) { async::queue::set_priority(h, 5); }},
    };
    return operations;
}

// Opens `dropped` once the queue reference before it is gone, then keeps the
// queue's thread inside the task's destruction until `resume` opens. The
// gates are shared: the thread may still be leaving `resume` when the test
// moves on.
class park_after_drop {
public:
    park_after_drop(std::shared_ptr<gate> dropped, std::shared_ptr<gate> resume)
        : dropped_(std::move(dropped))
        , resume_(std::move(resume))
    {
    }
    park_after_drop(park_after_drop&&) noexcept = default;
    park_after_drop& operator=(park_after_drop&&) = delete;
    ~park_after_drop()
    {
        if (dropped_) {
            dropped_->open();
            EXPECT_TRUE(resume_->wait());
        }
    }

private:
    std::shared_ptr<gate> dropped_;
    std::shared_ptr<gate> resume_;
};

// A task that holds a reference to its own queue. Members are destroyed in
// reverse order: the queue reference goes first, then the parking.
struct holds_its_queue {
    park_after_drop park;
    async::queue own;
    std::shared_ptr<gate> started;
    std::shared_ptr<gate> finish;

    void operator()() const
    {
        started->open();
        EXPECT_TRUE(finish->wait());
    }
};

TEST(queue_lifetime, a_queue_released_by_its_own_running_task_leaves_the_handle_usable)
{
    for (const auto& kind : queue_kinds()) {
        for (const auto& op : handle_operations()) {
            SCOPED_TRACE(kind.name + ", " + op.name);
            auto q = kind.make();
            auto started = std::make_shared<gate>();
            auto finish = std::make_shared<gate>();
            auto dropped = std::make_shared<gate>();
            auto resume = std::make_shared<gate>();
            async::queue::id_type handle;
            q.submit(holds_its_queue{park_after_drop(dropped, resume), q, started, finish}, 0, &handle);
            ASSERT_TRUE(started->wait());
            q = async::queue{}; // the running task now holds the last reference
            finish->open();
            ASSERT_TRUE(dropped->wait());
            // The queue is gone while its thread is still finishing the task.
            op.apply(handle);
            EXPECT_EQ(handle.holder.load(), nullptr);
            EXPECT_EQ(async::queue::priority(handle), -1);
            EXPECT_FALSE(async::queue::detach(handle));
            resume->open();
        }
    }
}

// Opens a gate when destroyed (not when moved from).
class open_on_destruction {
public:
    explicit open_on_destruction(gate& g) : gate_(&g) {}
    open_on_destruction(open_on_destruction&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    open_on_destruction& operator=(open_on_destruction&&) = delete;
    ~open_on_destruction()
    {
        if (gate_ != nullptr) {
            gate_->open();
        }
    }

private:
    gate* gate_;
};

// Erasing a queued task through its handle destroys the task on the calling
// thread; when the task held the queue's last reference, the queue goes
// while that handle operation is still under way.
TEST(queue_lifetime, erasing_a_queued_task_that_holds_the_last_reference_releases_the_queue)
{
    const std::vector<handle_operation> erasing = {
        {"erase", [](async::queue::id_type& h) { async::queue::erase(h); }},
        {"erase_or_wait", [](async::queue::id_type& h) { async::queue::erase_or_wait(h); }},
    };
    for (const auto& kind : queue_kinds()) {
        for (const auto& op : erasing) {
            SCOPED_TRACE(kind.name + ", " + op.name);
            auto q = kind.make();
            async_test::counter started;
            gate release;
            for (int i = 0; i < q.thread_count(); ++i) {
                q.submit([&] {
                    started.arrive();
                    EXPECT_TRUE(release.wait());
                });
            }
            ASSERT_TRUE(started.wait_for_count(q.thread_count()));
            // Destroying the queued task lets the blocked threads go first,
            // then drops the queue; members go in reverse order.
            struct queued_task {
                async::queue own;
                open_on_destruction lets_go;
                void operator()() const { ADD_FAILURE() << "an erased task ran"; }
            };
            async::queue::id_type handle;
            q.submit(queued_task{q, open_on_destruction(release)}, 0, &handle);
            q = async::queue{};
            op.apply(handle);
            EXPECT_EQ(handle.holder.load(), nullptr);
        }
    }
}

// Many rounds of the same race without gates: the owner works on its handle
// while the queue's last reference is dropped by the task on its own thread.
TEST(queue_lifetime, stress_owners_use_handles_while_their_queue_releases_itself)
{
    constexpr int rounds = 150;
    for (const auto& kind : queue_kinds()) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < rounds; ++round) {
            const auto& op = handle_operations()[static_cast<std::size_t>(round) % handle_operations().size()];
            auto q = kind.make();
            // Shared: a detached task may start after the round is over.
            auto go = std::make_shared<std::atomic<bool>>(false);
            async::queue::id_type handle;
            q.submit(
                [own = q, go]() mutable {
                    while (!go->load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                    own = async::queue{};
                },
                0, &handle);
            q = async::queue{};
            go->store(true, std::memory_order_release);
            op.apply(handle);
            async::queue::release_handle(handle);
            EXPECT_EQ(handle.holder.load(), nullptr);
        }
    }
}

// A queue released from another thread while owners of its queued and running
// tasks release, wait for and re-prioritise their handles.
TEST(queue_lifetime, stress_owners_use_handles_while_another_thread_releases_the_queue)
{
    constexpr int rounds = 60;
    constexpr int tasks = 24;
    for (const auto& kind : queue_kinds()) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < rounds; ++round) {
            auto q = kind.make();
            std::vector<async::queue::id_type> handles(tasks);
            for (int i = 0; i < tasks; ++i) {
                q.submit([] { std::this_thread::yield(); }, i % 3, &handles[static_cast<std::size_t>(i)]);
            }
            std::atomic<bool> go{false};
            std::vector<std::thread> owners;
            for (int t = 0; t < 3; ++t) {
                owners.emplace_back([&, t] {
                    while (!go.load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                    for (int i = t; i < tasks; i += 3) {
                        auto& h = handles[static_cast<std::size_t>(i)];
                        const auto& op =
                            handle_operations()[static_cast<std::size_t>(i + round) % handle_operations().size()];
                        op.apply(h);
                        async::queue::release_handle(h);
                    }
                });
            }
            std::thread releaser([&] {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                q = async::queue{};
            });
            go.store(true, std::memory_order_release);
            releaser.join();
            for (auto& o : owners) {
                o.join();
            }
            for (auto& h : handles) {
                EXPECT_EQ(h.holder.load(), nullptr);
            }
        }
    }
}

// The usual owner: background promises dropped on the test thread while the
// task that ran them drops the last reference to the pool.
TEST(queue_lifetime, stress_promises_outlive_the_pool_their_task_released)
{
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        auto q = async::queue(async::bg_queue(2));
        auto p = async::run_on_bg_queue(q, [own = q]() mutable {
            own = async::queue{};
            return 7;
        });
        q = async::queue{};
        if (round % 2 == 0) {
            EXPECT_EQ(async::to_std_future(p).get(), 7);
        }
        p = {};
    }
}

} // namespace
