#pragma once

#include "azure_identity/token_credential.hpp"
#include "backend/auth_provider.hpp"
#include "backend/refreshed_token.hpp"

namespace backend {

// The scope of the tokens the platform accepts from Azure identities.
inline constexpr std::string_view azure_management_scope = "https://management.azure.com/.default";

// An Azure access token of the management scope, from `make_azure_credential`
// unless a credential is given; kept by `refreshed_token`. Any thread.
class azure_auth_provider final : public auth_provider {
public:
    azure_auth_provider();
    azure_auth_provider(azure_identity::token_credential_ptr credential, wall_clock now);

    // Throws `cloud_authentication_error`: "Failed to authenticate with Azure.
    // Please check your credentials.\n" and the credential's reason, or "...
    // An unexpected error occurred.\n" and the error's text.
    std::string credential(const std::string& caller_token) override;
    provider_type type() const noexcept override { return provider_type::azure; }

private:
    azure_identity::token_credential_ptr credential_;
    refreshed_token cache_;
};

} // namespace backend
