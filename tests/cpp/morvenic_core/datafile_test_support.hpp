#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "support/await_promise.hpp"

namespace datafile_test {

using test_support::await;

// Publishes a worker pool as the general background queue for a test's life.
class with_background_queue {
public:
    with_background_queue() { async::set_general_bg_queue(queue_); }
    ~with_background_queue() { async::set_general_bg_queue(async::queue{}); }
    with_background_queue(const with_background_queue&) = delete;
    with_background_queue& operator=(const with_background_queue&) = delete;

private:
    async::bg_queue queue_{4};
};

} // namespace datafile_test
