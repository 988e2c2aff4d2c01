#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "azure_identity/token_credential.hpp"
#include "http/request.hpp"

namespace azure_identity {

// "name=value&..." with names and values percent-encoded.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets);

// Sends the token request and reads the answer: "access_token" with
// "expires_in" (seconds from now) or "expires_on" (seconds since the epoch,
// as a number or a text); neither gives one hour. A request without answer,
// a status other than 2xx or an answer without token throws
// `authentication_error` naming `who`; what the service explained
// ("error", "error_description", "message") is included with the secrets
// cut out and shortened.
access_token exchange_token(const http::request& r, std::string_view who,
                            std::initializer_list<std::string_view> secrets);

} // namespace azure_identity
