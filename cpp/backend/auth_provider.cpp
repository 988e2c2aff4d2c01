#include "backend/auth_provider.hpp"

#include <stdexcept>

#include "backend/aws_auth_provider.hpp"
#include "backend/azure_auth_provider.hpp"
#include "backend/gcp_auth_provider.hpp"

namespace backend {

auth_provider::~auth_provider() = default;

std::string tallowmere_auth_provider::credential(const std::string& caller_token)
{
    return caller_token;
}

std::shared_ptr<auth_provider> make_auth_provider(provider_type type)
{
    switch (type) {
    case provider_type::tallowmere: return std::make_shared<tallowmere_auth_provider>();
    case provider_type::azure: return std::make_shared<azure_auth_provider>();
    case provider_type::gcp: return std::make_shared<gcp_auth_provider>();
    case provider_type::aws: return std::make_shared<aws_auth_provider>();
    }
    throw std::runtime_error("Unknown auth provider type");
}

} // namespace backend
