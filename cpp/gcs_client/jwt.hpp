#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace gcs_client {

// Base64 with the URL alphabet ("-" and "_") and no padding.
std::string base64url(std::string_view bytes);

// The RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256) of `data` with the
// PEM private key. A key that does not load or is not RSA throws
// `invalid_credentials` with a text that never holds the key.
std::string sign_rs256(std::string_view private_key_pem, std::string_view data);

// What a service account asserts to exchange for an access token.
struct jwt_claims {
    std::string issuer;
    std::string scope;
    std::string audience;
    std::chrono::system_clock::time_point issued_at;
    std::chrono::seconds lifetime{3600};
};

// The signed assertion "header.claims.signature".
std::string signed_jwt(const jwt_claims& claims, std::string_view private_key_pem);

} // namespace gcs_client
