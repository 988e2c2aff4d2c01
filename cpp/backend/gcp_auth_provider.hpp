#pragma once

#include <functional>
#include <memory>

#include "backend/auth_provider.hpp"
#include "backend/refreshed_token.hpp"
#include "gcs_client/credentials.hpp"

namespace backend {

// A Google access token of the cloud-platform scope from the Google
// default credentials (those of the storage client), kept by
// `refreshed_token`. The credentials are looked for at the first request,
// so a process without them can still build a client. Any thread.
class gcp_auth_provider final : public auth_provider {
public:
    using credentials_source = std::function<std::shared_ptr<gcs_client::credentials>()>;

    gcp_auth_provider();
    gcp_auth_provider(credentials_source source, wall_clock now);

    // Throws `cloud_authentication_error`: "Failed to authenticate with GCP: "
    // and the token service's status, or "Failed to authenticate with GCP. An
    // unexpected error occurred.\n" and the error's text.
    std::string credential(const std::string& caller_token) override;
    provider_type type() const noexcept override { return provider_type::gcp; }

private:
    std::shared_ptr<gcs_client::credentials> credentials();

    credentials_source source_;
    std::mutex mutex_;
    std::shared_ptr<gcs_client::credentials> credentials_;
    refreshed_token cache_;
};

} // namespace backend
