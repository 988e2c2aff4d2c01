#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for something another thread or a timer ends. Far
// above what the slowest, busiest machine needs, so that only a hang reaches
// it; the normal case returns as soon as the condition holds.
inline constexpr std::chrono::seconds eventually_limit{20};

// Polls `condition` until it holds; false when the limit passes first.
template <typename F>
bool eventually(F&& condition, std::chrono::steady_clock::duration limit = eventually_limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test_support
