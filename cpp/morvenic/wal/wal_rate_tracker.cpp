/*
 * Estimates how often events happened lately from a deque of time stamps. Recording and reading
 * both trim expired stamps from the front under one mutex, so stamps are expected in ascending
 * order.
 */
#include "morvenic/wal/wal_rate_tracker.hpp"

#include <chrono>

namespace morvenic::impl {

rate_tracker::rate_tracker(std::int64_t window_ms, std::int64_t max_samples) noexcept
    : window_ms_(window_ms)
    , max_samples_(max_samples)
{
}

void rate_tracker::drop_expired(std::int64_t now_ns)
{
    // With a 5000 ms window and a time of 6 s, the limit is 1 s; a stamp of exactly 1 s stays.
    const std::int64_t oldest_kept = now_ns - window_ms_ * 1'000'000;
    while (!samples_.empty() && samples_.front() < oldest_kept) {
        samples_.pop_front();
    }
}

void rate_tracker::record(std::int64_t now_ns)
{
    std::lock_guard lock(mutex_);
    drop_expired(now_ns);
    // The emptiness test matters for a maximum of zero or less, where one sample is still kept.
    if (!samples_.empty() && static_cast<std::int64_t>(samples_.size()) >= max_samples_) {
        samples_.pop_front();
    }
    samples_.push_back(now_ns);
}

double rate_tracker::observed_rate(std::int64_t now_ns)
{
    std::lock_guard lock(mutex_);
    drop_expired(now_ns);
    if (samples_.size() < 2) {
        return 0.0;
    }
    const double elapsed_s = static_cast<double>(now_ns - samples_.front()) / 1e9;
    if (elapsed_s <= 0.0) {
        return 0.0;
    }
    // Stamps at 0, 1 and 2 s read at 2 s give 3 / 2 = 1.5.
    return static_cast<double>(samples_.size()) / elapsed_s;
}

std::size_t rate_tracker::sample_count() const
{
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::int64_t steady_clock_ns() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace morvenic::impl
