#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "async/promise.hpp"
#include "async/shared_promise.hpp"
#include "storage/dispatch/credentials.hpp"

namespace storage {

// Freshness rules shared by the cloud providers whose credentials expire:
// credentials with less than `expiry_margin` left, or a client older than
// `age_limit`, are refreshed before the next request; after a failed
// refresh none is tried for `cooldown`.
inline constexpr std::chrono::seconds expiry_margin{301};
inline constexpr std::chrono::seconds age_limit{7200};
inline constexpr std::chrono::seconds refresh_cooldown{60};

// Whether credentials expiring at `expiration` are close to their end.
bool expiry_is_close(std::optional<std::chrono::system_clock::time_point> expiration,
                     std::chrono::system_clock::time_point now) noexcept;

// Whether a refresh is due by expiry or by the age of the client.
bool refresh_is_due(std::optional<std::chrono::system_clock::time_point> expiration,
                    std::chrono::steady_clock::time_point created_at, std::chrono::system_clock::time_point now,
                    std::chrono::steady_clock::time_point steady_now) noexcept;

// Seconds since the Unix epoch as a system-clock instant; throws
// `std::out_of_range` when the value does not fit the clock's nanoseconds.
std::chrono::system_clock::time_point expiry_from_seconds(unsigned long long seconds);

// The one refresh that runs for a provider and the callers that arrive while
// it runs. Every such caller chains on the one shared promise of that
// refresh, which is fulfilled when the refresh ends whatever its outcome:
// nobody spins or blocks a worker while it waits, so a refresh that itself
// needs a worker of the same pool always gets one.
class refresh_rounds {
public:
    refresh_rounds() = default;
    refresh_rounds(const refresh_rounds&) = delete;
    refresh_rounds& operator=(const refresh_rounds&) = delete;

    // True for the one caller that starts a refresh now; it must `end` it.
    bool try_begin();
    // Fulfilled when the running refresh ends; at once when none runs.
    async::promise<void> wait_for_end() const;
    // Ends the running refresh and fulfils its waiters; nothing when none runs.
    void end();
    bool running() const;

private:
    struct round {
        async::handle_base<void> ended;
        async::shared_promise<void> waiters;
    };
    mutable std::mutex mutex_;
    std::optional<round> current_;
};

// The refresh bookkeeping of one provider: whether a refresh runs and when
// the last one failed. Shared by the provider and its refresh continuation.
class refresh_control {
public:
    // True for the one caller that may start a refresh now.
    bool try_begin() { return rounds_.try_begin(); }
    // Fulfilled when the running refresh ends, whatever its outcome.
    async::promise<void> wait_for_end() const { return rounds_.wait_for_end(); }
    bool running() const { return rounds_.running(); }
    void succeeded();
    void failed(std::chrono::steady_clock::time_point now);
    // Ends a refresh that will never report (its continuation was dropped,
    // or the process forked under it) without starting a cooldown.
    void abandon();
    bool cooling_down(std::chrono::steady_clock::time_point now) const noexcept;

private:
    refresh_rounds rounds_;
    // Steady-clock nanoseconds of the last failure; 0 when none is recorded.
    std::atomic<std::int64_t> last_failure_{0};
};

// What a provider supplies to the shared refresh.
struct refresh_hooks {
    // The expiry and the client's build time, read under the provider's lock.
    std::function<
        std::pair<std::optional<std::chrono::system_clock::time_point>, std::chrono::steady_clock::time_point>()>
        probe;
    // Starts the credential exchange; may throw.
    std::function<async::promise<credentials_map>()> exchange;
    // Installs an exchanged map and rebuilds the client from it, which also
    // restarts its age (a refresh due by age alone is applied too, or every
    // later operation would exchange again). Runs on the thread that
    // completes the exchange; does nothing once the provider is gone. May
    // throw.
    std::function<void(credentials_map&&)> apply;
    std::string_view logger;
};

// The credential check run before every request of a provider: an already
// fulfilled promise when nothing is due or a cooldown holds; otherwise the
// one refresh that runs for the provider, which callers arriving meanwhile
// wait for (and always succeed). A failed exchange fails the promise of the
// caller that started it.
async::promise<void> ensure_fresh(const std::shared_ptr<refresh_control>& control, const refresh_hooks& hooks);

} // namespace storage
