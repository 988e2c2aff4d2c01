#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/client.hpp"
#include "base/fork_safe_mutex.hpp"

namespace backend {

// The platform's API host used when no other endpoint is configured.
inline constexpr std::string_view built_in_platform_endpoint = "https://app.tallowmere.ai";

// MORVENIC_PLATFORM_ENDPOINT when set and not empty, else the built-in
// endpoint. Reading it sends nothing: requests happen only when an operation
// needs the platform.
std::string default_platform_endpoint();

// The platform client settings: the endpoint text and the client made for
// it. One process-wide instance (`endpoint_holder`); safe to use from any
// thread.
class backend {
public:
    backend() = default;
    backend(const backend&) = delete;
    backend& operator=(const backend&) = delete;

    // The process-wide instance, created on first use, destroyed at exit.
    static backend& instance();

    // Stores the endpoint, then replaces the client with a new one for it
    // (its authentication provider chosen from TALLOWMERE_AUTH_PROVIDER).
    // Work that holds the previous client keeps using it until it lets go.
    void set_endpoint(std::string endpoint);
    std::string endpoint() const;

    // The current client; empty before the first endpoint and after
    // `release_client`.
    std::shared_ptr<client> current_client() const;

    // Drops the client (before a fork); the endpoint stays, and
    // `set_endpoint(endpoint())` builds a new client afterwards.
    void release_client();

private:
    // Every child of a fork that goes on running Python sets the endpoint
    // again, and platform opens read the client, so a fork may catch another
    // thread holding this lock.
    mutable base::fork_safe_mutex mutex_;
    std::shared_ptr<client> client_;
    std::string endpoint_;
};

// The process-wide `backend::backend`.
backend& endpoint_holder();

} // namespace backend
