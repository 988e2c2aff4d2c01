#pragma once

// A main queue and a general pool of the test's own, as a running process
// has them, for tests of work that hops between the two. The previous ones
// come back once the main queue has run what it still holds.

#include <future>
#include <memory>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/queue.hpp"

namespace test_support {

class process_queues {
public:
    explicit process_queues(int pool_threads = 2)
        : previous_main_(async::current_main_queue())
        , previous_pool_(async::general_bg_queue())
    {
        async::set_current_main_queue(async::main_queue());
        async::set_general_bg_queue(async::bg_queue(pool_threads));
    }
    process_queues(const process_queues&) = delete;
    process_queues& operator=(const process_queues&) = delete;
    ~process_queues()
    {
        // Stages queued by stages: a few rounds let the queue run dry.
        for (int pass = 0; pass < 3; ++pass) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        async::set_current_main_queue(previous_main_);
        async::set_general_bg_queue(previous_pool_);
    }

private:
    async::queue previous_main_;
    async::queue previous_pool_;
};

} // namespace test_support
