#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace morvenic::impl {

// The events of the last `window_ms` milliseconds (publishes or refreshes of
// one handle), kept as steady-clock time stamps in nanoseconds, oldest first,
// at most `max_samples` of them. Recording and reading may come from any
// thread.
class rate_tracker {
public:
    static constexpr std::int64_t default_window_ms = 5000;
    static constexpr std::int64_t default_max_samples = 8192;

    explicit rate_tracker(std::int64_t window_ms = default_window_ms,
                          std::int64_t max_samples = default_max_samples) noexcept;

    rate_tracker(const rate_tracker&) = delete;
    rate_tracker& operator=(const rate_tracker&) = delete;

    // Drops the samples that left the window at `now_ns`, then the oldest one
    // when the tracker is still full, then appends `now_ns`.
    void record(std::int64_t now_ns);
    // Events per second at `now_ns`: the samples still in the window divided
    // by the seconds since the oldest of them; 0 with fewer than two samples
    // or a span that is not positive. Drops the expired samples.
    [[nodiscard]] double observed_rate(std::int64_t now_ns);
    // The samples kept now (expired ones included until the next call).
    [[nodiscard]] std::size_t sample_count() const;

    [[nodiscard]] std::int64_t window_ms() const noexcept { return window_ms_; }
    [[nodiscard]] std::int64_t max_samples() const noexcept { return max_samples_; }

private:
    void drop_expired(std::int64_t now_ns);

    const std::int64_t window_ms_;
    const std::int64_t max_samples_;
    mutable std::mutex mutex_;
    std::deque<std::int64_t> samples_;
};

// The steady clock in nanoseconds, the time base of the trackers.
[[nodiscard]] std::int64_t steady_clock_ns() noexcept;

} // namespace morvenic::impl
