#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace http {

// When a request that failed with a transient error is sent again, and
// after how long: the delay starts at `initial_delay`, is multiplied by
// `multiplier` after each retry and never exceeds `max_delay`. A retry is
// made while fewer than `max_retries` have been made (negative: no count
// limit) and, with a time limit, while the time since the first try plus
// the delay stays within it.
struct retry_policy {
    std::int64_t max_retries = 0;
    // Zero: no time limit.
    std::chrono::milliseconds time_limit{0};
    std::chrono::milliseconds initial_delay{0};
    std::chrono::milliseconds max_delay{0};
    std::int64_t multiplier = 1;

    // The delay before retry number `retries_made` + 1, or none when the
    // policy makes no further try; `elapsed` is the time since the first
    // try began.
    [[nodiscard]] std::optional<std::chrono::milliseconds>
    next_delay(std::int64_t retries_made, std::chrono::steady_clock::duration elapsed) const;
};

// The wait between tries of one client. Waits end early, and no later wait
// starts, once the client is stopped (before a fork, when its owner closes
// it): a storage worker is never held by a client nobody uses any more.
// Safe to use from any number of threads.
class retry_waiter {
public:
    // Waits for `delay` on the calling thread; false when the client was
    // stopped before or during the wait.
    [[nodiscard]] bool wait(std::chrono::milliseconds delay) const;
    void stop() const;
    [[nodiscard]] bool stopped() const noexcept;

private:
    struct state {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> stopped{false};
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

} // namespace http
