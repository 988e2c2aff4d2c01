/*
 * Computes the delay before a retry and waits it out on a condition variable that a stop wakes;
 * copies of a waiter share one state.
 */
#include "http/retry.hpp"

#include <algorithm>

namespace http {

std::optional<std::chrono::milliseconds> retry_policy::next_delay(std::int64_t retries_made,
                                                                  std::chrono::steady_clock::duration elapsed) const
{
    if (max_retries >= 0 && retries_made >= max_retries) {
        return std::nullopt;
    }
    auto delay = std::max(initial_delay, std::chrono::milliseconds(0));
    const auto cap = std::max(max_delay, delay);
    // From 100 ms, multiplier 3 and cap 500, two retries made give 300, then 900, cut to 500
    // below.
    for (std::int64_t i = 0; i < retries_made && delay < cap && multiplier > 1; ++i) {
        delay *= multiplier;
    }
    delay = std::min(delay, cap);
    if (time_limit.count() > 0 && elapsed + delay > time_limit) {
        return std::nullopt;
    }
    return delay;
}

bool retry_waiter::wait(std::chrono::milliseconds delay) const
{
    std::unique_lock lock(state_->mutex);
    return !state_->wake.wait_for(lock, delay, [this] { return state_->stopped.load(std::memory_order_acquire); });
}

void retry_waiter::stop() const
{
    {
        // Without the mutex, the flag could change between a waiter's check and its sleep, losing
        // the wake-up.
        std::lock_guard guard(state_->mutex);
        state_->stopped.store(true, std::memory_order_release);
    }
    state_->wake.notify_all();
}

bool retry_waiter::stopped() const noexcept
{
    return state_->stopped.load(std::memory_order_acquire);
}

} // namespace http
