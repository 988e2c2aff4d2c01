#include "backend/auth_provider.hpp"

#include <stdexcept>

#include "backend/errors.hpp"

namespace backend {

auth_provider::~auth_provider() = default;

std::string tallowmere_auth_provider::credential(const std::string& caller_token)
{
    return caller_token;
}

std::string cloud_auth_provider::credential(const std::string&)
{
    throw credentials_unavailable_error(type_);
}

std::shared_ptr<auth_provider> make_auth_provider(provider_type type)
{
    switch (type) {
    case provider_type::tallowmere:
        return std::make_shared<tallowmere_auth_provider>();
    case provider_type::azure:
    case provider_type::gcp:
    case provider_type::aws:
        return std::make_shared<cloud_auth_provider>(type);
    }
    throw std::runtime_error("Unknown auth provider type");
}

} // namespace backend
