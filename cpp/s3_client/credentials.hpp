#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace s3_client {

// One set of AWS credentials. Never printed: the secret and the token stay
// out of logs, errors and text forms.
struct credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    // When the provider must be asked again; empty for keys that never expire.
    std::optional<std::chrono::system_clock::time_point> expiration;

    bool empty() const noexcept { return access_key_id.empty() && secret_access_key.empty(); }
};

// Hands out the current credentials. Asked before every request, from any
// thread; implementations guard what they cache.
class credentials_provider {
public:
    virtual ~credentials_provider();
    // Empty credentials when the source has none (a chain then asks the next).
    virtual credentials get() = 0;
};

using credentials_provider_ptr = std::shared_ptr<credentials_provider>;

} // namespace s3_client
