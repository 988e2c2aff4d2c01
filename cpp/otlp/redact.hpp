#pragma once

#include <string>
#include <string_view>

#include "otlp/records.hpp"

// Keeps secrets out of what leaves the process as telemetry. Applied to every
// attribute and log body before it is queued for export.
namespace otlp {

// What a secret is replaced by.
inline constexpr std::string_view redacted = "[REDACTED]";

// Whether an attribute or parameter name names a secret: it contains
// "token", "secret", "password", "passwd", "authorization", "credential" or
// "signature", or it is a key ("key", "api_key", "apiKey", "account-key",
// ...), "sig" or "auth". Letter case does not matter.
bool is_secret_name(std::string_view name) noexcept;

// `text` with the secrets it shows replaced by `redacted`: the value after a
// secret name followed by "=" or ":" (quotes and blanks around them allowed,
// as in `token=...`, `"api_key": "..."` or `X-Amz-Signature=...`), the
// credential after "Bearer " or "Basic ", and the user information of a URL
// ("https://user:pass@host" keeps only the host). Linear in the text.
std::string redact_text(std::string_view text);

// Every value under a secret name becomes `redacted`; every other value is
// passed through `redact_text`.
void redact_attributes(attribute_list& attributes);

} // namespace otlp
