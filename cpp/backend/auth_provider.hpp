#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/provider_type.hpp"

namespace backend {

// What proves who sends a platform request. Providers are shared by every
// request of a client and may be asked from several threads at once.
class auth_provider {
public:
    virtual ~auth_provider();

    // The bearer credential of one request, given the platform token the
    // caller holds (possibly empty). Throws when no credential can be had;
    // the request is then not sent.
    virtual std::string credential(const std::string& caller_token) = 0;
    virtual provider_type type() const noexcept = 0;

    // The value of the header "X-Tallowmere-Provider-Type".
    std::string_view name() const noexcept { return provider_type_name(type()); }
};

// The maker's own provider: the caller's token is the credential.
class tallowmere_auth_provider final : public auth_provider {
public:
    std::string credential(const std::string& caller_token) override;
    provider_type type() const noexcept override { return provider_type::tallowmere; }
};

// Azure, Google and AWS identities: `azure_auth_provider.hpp`,
// `gcp_auth_provider.hpp` and `aws_auth_provider.hpp`.

// The provider of a type; a value outside the enumeration throws
// `std::runtime_error` "Unknown auth provider type".
std::shared_ptr<auth_provider> make_auth_provider(provider_type type);

} // namespace backend
