#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace async {

// Tells whether a failed attempt may be retried.
using retry_predicate = std::function<bool(const std::exception_ptr&)>;

// The randomised exponential back-off of one retrying promise.
struct backoff_state {
    std::int64_t initial_delay_ms = 0;
    std::int64_t max_delay_ms = 0;
    double jitter = 0.0;
    std::uint64_t random_state = 0x9e3779b97f4a7c15ull;

    // A state with its own random sequence.
    static backoff_state seeded(std::int64_t initial_delay_ms, std::int64_t max_delay_ms, double jitter);
};

// When and how often a failing operation is tried again.
struct retry_policy {
    // Attempts in total, the first included; 0 or less means no limit.
    std::int32_t max_attempts = 1;
    // Milliseconds from the start; only with `deadline_enforced`.
    std::int64_t deadline_ms = 0;
    bool deadline_enforced = false;
    // 0 or less: no waiting between attempts.
    std::int64_t initial_delay_ms = 0;
    // 0 or less: no cap and no doubling.
    std::int64_t max_delay_ms = 0;
    // The share of each delay that is randomised, clamped to [0, 1].
    double jitter = 0.0;
    // Without a predicate nothing is retried.
    retry_predicate is_retryable;

    retry_policy() = default;
    // The policy of storage requests and commit-log claims: the deadline is
    // enforced, delays start at 25 ms doubling up to 1000 ms with full
    // jitter, and storage failures are retryable (see
    // `set_storage_retry_predicate`).
    retry_policy(std::int64_t deadline_ms, std::int32_t max_attempts);

    // The delay before retry n + 1 (n retries made so far), in milliseconds:
    // uniform in [d - d * jitter, d] where d = initial * 2^n capped at max.
    // Advances the random state.
    static std::int64_t next_delay(backoff_state& backoff, std::int32_t n);
};

// Installs the test that calls a storage failure retryable, used by the
// storage policy above. The commit-log coordination installs its own at
// start-up; until then no storage failure is retried.
void set_storage_retry_predicate(bool (*predicate)(const std::exception_ptr&)) noexcept;

namespace impl {
// The installed storage predicate, or false when none is installed.
bool is_retryable_storage_error(const std::exception_ptr& error);
} // namespace impl

} // namespace async
