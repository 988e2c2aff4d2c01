#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "vek/range_reads.hpp"

namespace vek::impl {

// The reads of one range, joined: each read calls `step` once, and the last
// to end settles the range once, with the first error any read gave.
struct range_join {
    std::mutex mutex;
    std::size_t left = 0;
    std::exception_ptr error;
    std::shared_ptr<loaded_range> range;
    range_callback done;

    void step(std::exception_ptr e)
    {
        std::unique_lock lock(mutex);
        if (e && !error) {
            error = e;
        }
        if (--left != 0) {
            return;
        }
        auto failed = error;
        auto made = std::move(range);
        lock.unlock();
        if (failed) {
            done(nullptr, failed);
        } else {
            done(std::move(made), nullptr);
        }
    }
};

} // namespace vek::impl
