#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "storage/dispatch/credentials.hpp"

namespace azure_blob {
class client;
}

namespace storage {

// The host suffix of an account's default blob endpoint.
inline constexpr std::string_view azure_blob_domain = ".blob.core.windows.net";

// The parsed settings of an Azure provider; copied by every operation.
struct azure_settings {
    std::string account_name;
    // As addressed: ends in "/" when it came from the key or the location
    // continues after it.
    std::string container_name;
    std::string account_key;
    std::string sas_token;
    // After derivation; with a SAS token it ends in "?" and the token.
    std::string blob_endpoint;
    // The location below the container: no leading "/", no "//", ending in
    // "/" unless empty.
    std::string prefix;
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::string ca_file;
};

// Reads the settings map and the location (scheme removed: account,
// container, then the path). Sends nothing. A location carrying a query or
// user information is refused without being echoed; an expiration beyond
// the clock's range throws `std::out_of_range`.
azure_settings parse_azure_settings(const std::string& path, const credentials_map& credentials);

// The client of the settings: Shared Key with an account key, else the
// endpoint with its SAS or anonymous. Without key and endpoint, the
// account's default endpoint with the identities of the environment
// (workload identity, the environment's application, the user-assigned and
// then the system-assigned managed identity; variables read now), whose
// first token serves; `invalid_azure_credentials_chain` when the
// environment offers none (MSI_ENDPOINT or MSI_SECRET, or AZURE_CLIENT_ID
// and AZURE_TENANT_ID with AZURE_CLIENT_SECRET, AZURE_CLIENT_CERTIFICATE_PATH
// or AZURE_FEDERATED_TOKEN_FILE).
std::shared_ptr<const azure_blob::client> make_azure_service_client(const azure_settings& settings);

// The blob name of `path` below the settings' prefix.
std::string azure_blob_name(const azure_settings& settings, const std::string& path);

} // namespace storage
