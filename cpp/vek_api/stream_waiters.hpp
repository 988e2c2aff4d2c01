#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "async/promise.hpp"
#include "nd/values/array.hpp"

namespace vek_api::impl {

// Adds a waiter to the stream of a column's data file to `target` that is
// under way in `slot`, or puts a new one there. Gives the waiter's promise,
// and the new job when the caller must start it (null when it joined one).
template <typename Job>
std::pair<async::promise<nd::array>, std::shared_ptr<Job>> join_stream(std::mutex& mutex, std::shared_ptr<Job>& slot,
                                                                       const std::filesystem::path& target)
{
    auto [handle, result] = async::make_promise_handle<nd::array>();
    std::shared_ptr<Job> started;
    {
        const std::lock_guard lock(mutex);
        if (!slot) {
            slot = std::make_shared<Job>();
            slot->target = target;
            started = slot;
        }
        slot->waiters.push_back(std::move(handle));
    }
    return {std::move(result), std::move(started)};
}

} // namespace vek_api::impl
