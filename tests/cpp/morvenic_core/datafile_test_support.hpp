#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"

namespace datafile_test {

template <typename T>
T await(async::promise<T> p)
{
    auto future = async::to_std_future(std::move(p));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("promise did not complete in time");
    }
    return future.get();
}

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
