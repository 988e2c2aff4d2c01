#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "gcs_client/status.hpp"
#include "storage/dispatch/credentials.hpp"

namespace gcs_client {
class client;
}

namespace icm {
class json;
}

namespace storage {

// A client slot of a GCS provider: a client, or the status that says why
// there is none ("Mark canceled" around a fork).
using gcs_client_slot = gcs_client::status_or<std::shared_ptr<const gcs_client::client>>;

// A slot holding no client.
gcs_client_slot empty_gcs_slot();
gcs_client_slot cancelled_gcs_slot();

// What the connection step makes of a credentials map: a client and the
// credentials' expiry (empty when none was given).
struct gcs_connection {
    gcs_client_slot client = empty_gcs_slot();
    std::optional<std::chrono::system_clock::time_point> expiration;
};

// The connection step. Keys read: "gcs_oauth_token" (token credentials,
// every other credential key ignored), "json_credentials" (a service-account
// key file, or an object with "gcs_oauth_token"), "anon" (anonymous when
// it reads true: "1", "true", "yes" or "on"), "access_token",
// "expiration", "endpoint_override", "scheme" and "retry_limit_seconds".
// An empty map resolves the Google default credentials at once. Sends no
// request; unusable credentials throw `gcs_storage_provider_failed`, the
// number conversions their standard errors.
gcs_connection make_gcs_connection(const credentials_map& credentials);

// Token credentials from a JSON object with "gcs_oauth_token" and,
// optionally, "expiration" (seconds since the Unix epoch; absent, null or
// an empty object: one hour from now). `settings` supplies the endpoint.
gcs_connection make_gcs_connection_from_token(const icm::json& token, const credentials_map& settings);

// The expiry of a credentials map: "expiration" as unsigned decimal
// seconds; too large for the clock gives one hour from now, not a number
// gives none.
std::optional<std::chrono::system_clock::time_point> gcs_expiration(const credentials_map& credentials);

// Whether a setting reads as true ("1", "true", "yes", "on", any case).
bool gcs_setting_is_true(const std::string& value);

} // namespace storage
