/*
 * Builds Azure connection settings from a location path and a credentials map, then makes a blob
 * client from them. Parsing folds a SAS token into the endpoint as its query part, and client
 * creation splits it off again, so the endpoint is what carries the token between the two steps.
 * Without an account key or an endpoint, client creation ends in an exception whose kind depends
 * on the environment variables.
 */
#include "storage/azure_settings.hpp"

#include <cstdlib>
#include <string_view>

#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "base/certificate_bundle.hpp"
#include "storage/credential_freshness.hpp"
#include "storage/exceptions.hpp"
#include "storage/paths.hpp"

namespace storage {

namespace {

// A missing key and an empty value look the same to the caller.
std::string non_empty(const credentials_map& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Splits "account/container/prefix". For "acct/box/dir/x" the slashes at 4 and 8 give account
// "acct", container "box/" and a prefix made from "dir/x".
void split_location(const std::string& path, azure_settings& s)
{
    const auto i = path.find('/');
    // An account name from the credentials wins, but the first path segment is still consumed as
    // the account.
    if (s.account_name.empty()) {
        s.account_name = path.substr(0, i);
    }
    // A path with no slash clears even a container name taken from the credentials.
    if (i == std::string::npos) {
        s.container_name.clear();
        s.prefix.clear();
        return;
    }
    const auto j = path.find('/', i + 1);
    if (j == std::string::npos) {
        s.container_name = path.substr(i + 1);
        s.prefix.clear();
        return;
    }
    // The length j - i takes in the closing slash, the same form the credentials' container name
    // is given.
    s.container_name = path.substr(i + 1, j - i);
    s.prefix = collapse_double_slashes(normalize_key(path.substr(j + 1)));
}

// Text that is not a number, or is negative, counts as expiring one hour from now.
std::optional<std::chrono::system_clock::time_point> parse_expiration(const std::string& text)
{
    std::size_t used = 0;
    unsigned long long seconds = 0;
    try {
        seconds = std::stoull(text, &used, 10);
    } catch (const std::invalid_argument&) {
        return std::chrono::system_clock::now() + std::chrono::hours(1);
    }
    // A negative text wraps around in the conversion; it is no instant.
    if (text.find('-') != std::string::npos && text.find('-') < used) {
        return std::chrono::system_clock::now() + std::chrono::hours(1);
    }
    return expiry_from_seconds(seconds);
}

} // namespace

azure_settings parse_azure_settings(const std::string& path, const credentials_map& credentials)
{
    // Checked before any splitting, so none of these characters can reach the account, container
    // or prefix through the path.
    if (path.find_first_of("?#@") != std::string::npos) {
        throw storage::exception("An Azure location must not carry a query or credentials; "
                                 "pass them in the settings instead.");
    }
    azure_settings s;
    s.account_name = non_empty(credentials, "account_name");
    s.container_name = non_empty(credentials, "container_name");
    if (!s.container_name.empty() && s.container_name.back() != '/') {
        s.container_name += '/';
    }
    s.account_key = non_empty(credentials, "account_key");
    s.sas_token = non_empty(credentials, "sas_token");
    s.blob_endpoint = non_empty(credentials, "blob_endpoint");
    s.ca_file = non_empty(credentials, "ca_file");
    if (s.ca_file.empty()) {
        s.ca_file = base::find_ca_bundle();
    }
    // An empty path leaves the account and container from the credentials in place.
    if (!path.empty()) {
        split_location(path, s);
    }
    const bool keyed = !s.account_key.empty() || !s.sas_token.empty();
    // The default endpoint is derived only when a key or token exists; an account name alone
    // leaves it empty, which sends client creation to the environment check.
    if (keyed) {
        if (s.blob_endpoint.empty() && !s.account_name.empty()) {
            s.blob_endpoint = "https://" + s.account_name + std::string(azure_blob_domain);
        }
        if (!s.blob_endpoint.empty() && !s.sas_token.empty()) {
            s.blob_endpoint += "?" + s.sas_token;
        }
    }
    if (const auto it = credentials.find("expiration"); it != credentials.end()) {
        s.expiration = parse_expiration(it->second);
    }
    return s;
}

std::shared_ptr<const azure_blob::client> make_azure_service_client(const azure_settings& s)
{
    azure_blob::connection c;
    c.account_name = s.account_name;
    // An endpoint is enough by itself; the key may then be empty.
    if (!s.account_key.empty() || !s.blob_endpoint.empty()) {
        // With no '?', find returns npos and substr keeps the whole endpoint.
        const auto query = s.blob_endpoint.find('?');
        c.endpoint = s.blob_endpoint.substr(0, query);
        if (query != std::string::npos) {
            c.sas_token = s.blob_endpoint.substr(query + 1);
        }
        c.account_key = s.account_key;
        try {
            return std::make_shared<const azure_blob::client>(std::move(c));
        } catch (const azure_blob::invalid_connection& e) {
            // Rethrown as the storage layer's own type, so callers need not know the client
            // library's errors.
            throw storage::exception(e.what());
        }
    }
    // These two variables count only together with a secret, a certificate path or a federated
    // token file; either MSI variable is enough alone.
    const bool client_and_tenant = env_set("AZURE_CLIENT_ID") && env_set("AZURE_TENANT_ID");
    const bool admitted = env_set("MSI_ENDPOINT") || env_set("MSI_SECRET") ||
                          (client_and_tenant &&
                           (env_set("AZURE_CLIENT_SECRET") || env_set("AZURE_CLIENT_CERTIFICATE_PATH"))) ||
                          (client_and_tenant && env_set("AZURE_FEDERATED_TOKEN_FILE"));
    if (!admitted) {
        throw invalid_azure_credentials_chain();
    }
    // Token credentials of the environment (managed identity, service
    // principal, workload identity) need an identity client this build
    // does not have.
    throw storage_other_error("[Azure] Identity credentials from the environment are not supported; "
                              "give an account key, a SAS token or a blob endpoint.");
}

std::string azure_blob_name(const azure_settings& settings, const std::string& path)
{
    return normalize_key(settings.prefix + "/" + path);
}

} // namespace storage
