#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace backend {

// A clock the cloud providers read; tests pass one they move by hand.
using wall_clock = std::function<std::chrono::system_clock::time_point()>;

// The cached access token of a cloud provider. It is fetched again once it
// is 3000 seconds old, whatever expiry came with it (the services give an
// hour), and after a failed fetch. The lock guards the cache only and is not
// held while fetching: threads that find no usable token may fetch at once,
// and the last answer is kept.
class refreshed_token {
public:
    static constexpr std::chrono::seconds refresh_age{3000};

    explicit refreshed_token(wall_clock now);

    // The cached token, or the result of `fetch` (which throws on failure,
    // leaving the cache as it was).
    std::string get(const std::function<std::string()>& fetch);

private:
    wall_clock now_;
    std::mutex mutex_;
    std::optional<std::string> token_;
    std::chrono::system_clock::time_point fetched_at_{};
};

} // namespace backend
