#include "backend/azure_auth_provider.hpp"

#include <exception>
#include <utility>

#include "backend/azure_credential.hpp"
#include "backend/errors.hpp"

namespace backend {

azure_auth_provider::azure_auth_provider()
    : azure_auth_provider(make_azure_credential(), [] { return std::chrono::system_clock::now(); })
{
}

azure_auth_provider::azure_auth_provider(azure_identity::token_credential_ptr credential, wall_clock now)
    : credential_(std::move(credential))
    , cache_(std::move(now))
{
}

std::string azure_auth_provider::credential(const std::string&)
{
    return cache_.get([this] {
        try {
            return credential_->get_token(azure_management_scope).token;
        } catch (const azure_identity::authentication_error& e) {
            throw cloud_authentication_error(std::string("Failed to authenticate with Azure. Please check your "
                                                         "credentials.\n") +
                                             e.what());
        } catch (const std::exception& e) {
            throw cloud_authentication_error(std::string("Failed to authenticate with Azure. An unexpected error "
                                                         "occurred.\n") +
                                             e.what());
        }
    });
}

} // namespace backend
