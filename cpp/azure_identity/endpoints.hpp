#pragma once

#include <string>
#include <string_view>

namespace azure_identity {

// The public cloud's token authority and the instance metadata service.
inline constexpr std::string_view public_authority_host = "https://login.microsoftonline.com";
inline constexpr std::string_view imds_token_url = "http://169.254.169.254/metadata/identity/oauth2/token";

// Tests point the credentials at stand-ins with these variables. A value
// that is not an http(s) URL of a loopback host (127.0.0.0/8, "localhost",
// "[::1]") is refused with `authentication_error`: a secret is never sent
// anywhere but to the real authority or to a stand-in on this machine.
inline constexpr std::string_view authority_override_variable = "MORVENIC_TEST_AZURE_AUTHORITY_HOST";
inline constexpr std::string_view imds_override_variable = "MORVENIC_TEST_AZURE_IMDS_ENDPOINT";

// Whether the URL is http:// or https:// on a loopback host.
bool is_loopback_url(std::string_view url) noexcept;

// The authority host (no trailing "/"), read at each call.
std::string authority_host();
// The metadata service's token URL, read at each call.
std::string imds_endpoint();

// The resource of a ".default" scope ("https://x/.default" -> "https://x"),
// which the managed-identity services ask for.
std::string scope_resource(std::string_view scope);

// A tenant id goes into the token URL's path: only letters, digits, "-" and
// "." are accepted, so that it cannot change where the request goes.
void check_tenant_id(std::string_view tenant);

} // namespace azure_identity
