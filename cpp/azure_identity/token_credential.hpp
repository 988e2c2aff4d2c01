#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/exception.hpp"

// Access tokens of Microsoft Entra ID (Azure) for the identities a process
// can have: an application with a client secret, a user name and password,
// a federated (workload identity) token, or the managed identity of the
// machine. No text of this component (message, log line) holds a secret, an
// assertion or a token.
namespace azure_identity {

// A credential could not produce a token; the text says which and why.
BASE_EXCEPTION_CLASS(authentication_error, base::exception);

// The credential has no settings in this environment (a chain then asks the
// next one).
BASE_EXCEPTION_CLASS(credential_unavailable, authentication_error);

struct access_token {
    std::string token;
    std::chrono::system_clock::time_point expires_on;
};

// Settings shared by the credentials of one process.
struct credential_options {
    // The certificate bundle that verifies the token services; empty: the
    // transport's default.
    std::string ca_bundle;
    std::chrono::milliseconds connect_timeout = std::chrono::minutes(5);
};

// Produces tokens for a scope ("https://management.azure.com/.default").
// `get_token` sends its request on the calling thread and blocks until the
// answer; it caches nothing (callers keep tokens as long as they need).
class token_credential {
public:
    virtual ~token_credential();
    // Throws `authentication_error`.
    virtual access_token get_token(std::string_view scope) = 0;
    // The kind, as Azure's libraries name it ("ClientSecretCredential", ...).
    virtual std::string_view name() const noexcept = 0;
};

using token_credential_ptr = std::shared_ptr<token_credential>;

} // namespace azure_identity
