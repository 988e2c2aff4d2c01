#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gcs_client/status.hpp"

namespace gcs_client {

// Where the "Authorization" header of a client's requests comes from. One
// object is shared by a client and all its copies and serves any number of
// threads at once. No member text, error or log line holds a token or a key.
class credentials {
public:
    virtual ~credentials() = default;

    // The header value ("Bearer ..."), or the empty string for anonymous
    // requests; a source that has to fetch a token does so on the calling
    // thread, and a failed fetch is its status.
    virtual status_or<std::string> authorization() = 0;

    // The service refused `rejected` as expired or revoked: a source that
    // can fetch tokens forgets it, so the next call fetches a new one.
    // Returns whether a new token can be had.
    virtual bool forget(const std::string& rejected)
    {
        (void)rejected;
        return false;
    }
};

// No "Authorization" header at all.
std::shared_ptr<credentials> anonymous_credentials();

// One access token, sent as given until the credentials are replaced; its
// expiry is the caller's to watch.
std::shared_ptr<credentials> access_token_credentials(std::string token, std::chrono::system_clock::time_point expiry);

// A service-account key file (JSON with "type" "service_account",
// "client_email", "private_key" and optionally "token_uri"): tokens are
// obtained by signing an RS256 assertion and exchanging it at the token
// URI, and are fetched again a minute before they expire. The key is
// checked now; a file that is not such a key throws `invalid_credentials`.
// `ca_bundle` verifies the token server (empty: the default bundle).
std::shared_ptr<credentials> service_account_credentials(std::string_view json_text, std::string ca_bundle);

// The credentials named by GOOGLE_APPLICATION_CREDENTIALS, else the
// well-known file of the command-line tool (a service-account key or an
// "authorized_user" refresh-token file), else the token of the compute
// instance's default service account from the metadata server (the host
// GCE_METADATA_HOST names, else metadata.google.internal), which is fetched
// here and again before it expires. A named file that does not exist, and
// no file with a metadata server that gives no token within a few seconds,
// throw `invalid_credentials` naming the sources tried. A service account
// asks for `scope`; a refresh token and the instance's account keep the
// scopes they were granted.
std::shared_ptr<credentials> google_default_credentials(std::string ca_bundle);
std::shared_ptr<credentials> google_default_credentials(std::string ca_bundle, std::string_view scope);

// The scope asked for by service accounts.
inline constexpr std::string_view storage_scope = "https://www.googleapis.com/auth/devstorage.full_control";
// The scope of every Google Cloud service.
inline constexpr std::string_view cloud_platform_scope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view default_token_uri = "https://oauth2.googleapis.com/token";

} // namespace gcs_client
