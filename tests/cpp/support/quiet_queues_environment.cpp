// Work can outlive the call that started it: lock and guard releases run as
// detached promises, and a failed join leaves its other inputs running. The
// process services stop all of it at shutdown; in a test binary this
// environment does, before the static queues, parsers and providers that such
// work uses are destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace {

// Returns once every worker of `q` has been seen idle at the same moment: one
// blocking task per worker, all started before any is let go. Gives up after a
// bounded wait (a test may have left a worker blocked); the barrier's state is
// shared, so abandoned barrier tasks stay harmless.
void wait_until_quiet(const async::queue& q)
{
    if (!q) {
        return;
    }
    struct barrier {
        std::atomic<int> started{0};
        std::atomic<bool> released{false};
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 50; ++round) {
        const auto workers = q.thread_count();
        if (workers <= 0) {
            return;
        }
        auto state = std::make_shared<barrier>();
        for (int i = 0; i < workers; ++i) {
            q.submit([state] {
                state->started.fetch_add(1);
                while (!state->released.load()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        while (state->started.load() < workers) {
            if (std::chrono::steady_clock::now() > deadline) {
                state->released = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        state->released = true;
        if (q.pending_count() == 0) {
            return;
        }
    }
}

class detached_work_environment : public ::testing::Environment {
public:
    void TearDown() override
    {
        async::drain_detached_promises(std::chrono::seconds(10));
        for (int pass = 0; pass < 2; ++pass) {
            wait_until_quiet(storage::storage_work_queue());
            wait_until_quiet(storage::general_work_queue());
        }
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new detached_work_environment);

} // namespace
