// Work of a commit can outlive the call that started it: lock and guard
// releases run as detached promises, and a failed join leaves its other inputs
// running. The process services stop all of it at shutdown; in the test binary
// this environment does, before the static queues, parsers and providers that
// such work uses are destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "storage/work_queues.hpp"

namespace {

// Returns once every worker of `q` has been seen idle at the same moment: one
// blocking task per worker, all started before any is let go.
void wait_until_quiet(const async::queue& q)
{
    if (!q) {
        return;
    }
    for (int round = 0; round < 50; ++round) {
        const auto workers = q.thread_count();
        if (workers <= 0) {
            return;
        }
        std::latch all_started(workers);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> finished{0};
        for (int i = 0; i < workers; ++i) {
            q.submit([&all_started, released, &finished] {
                all_started.count_down();
                released.wait();
                finished.fetch_add(1);
            });
        }
        all_started.wait();
        release.set_value();
        while (finished.load() < workers) {
            std::this_thread::yield();
        }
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
