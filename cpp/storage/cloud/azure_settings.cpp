/*
 * Turns a location and a credentials map into settings, and settings into a blob client. Parsing
 * decides which source wins for account, container and endpoint. The client is then made in one of
 * two ways: a key or an endpoint in the settings is used directly, otherwise the process
 * environment must offer an identity, whose tokens are fetched on demand and cached. A SAS token
 * travels between the two steps as the query of blob_endpoint, so both must agree on that form.
 */
#include "storage/cloud/azure_settings.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "azure_identity/credentials.hpp"
#include "azure_identity/endpoints.hpp"
#include "azure_identity/environment.hpp"
#include "base/certificate_bundle.hpp"
#include "storage/cloud/credential_freshness.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace {

// An absent key and an empty value read the same, so callers test only for emptiness; the result
// may well be empty.
std::string non_empty(const credentials_map& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// A variable set to an empty string counts as set.
bool env_set(const char* name)
{
    return std::getenv(name) != nullptr;
}

constexpr std::string_view storage_scope = "https://storage.azure.com/.default";

// Tests point the blob service of an identity-authenticated provider at a
// stand-in with this variable (an http(s) URL of a loopback host; anything
// else is refused); the account name follows it as the first path segment.
constexpr const char* blob_endpoint_override = "MORVENIC_TEST_AZURE_BLOB_ENDPOINT";

// The tokens of one credential for the blob service, kept until five
// minutes before they expire. A token is fetched without the lock held, so
// a slow token service never holds up a request that has a token; two
// requests that find none may both fetch one.
class cached_storage_token {
public:
    explicit cached_storage_token(azure_identity::token_credential_ptr credential) : credential_(std::move(credential))
    {
    }

    // Returns the held token only while more than five minutes remain: one expiring at 12:00 still
    // serves at 11:54, but at 11:55 exactly a new one is fetched. If the fetch throws, the held
    // token stays as it was and the caller gets the error.
    std::string operator()()
    {
        {
            std::lock_guard lock(mutex_);
            if (!token_.token.empty() &&
                token_.expires_on - std::chrono::system_clock::now() > std::chrono::minutes(5)) {
                return token_.token;
            }
        }
        auto fresh = credential_->get_token(storage_scope);
        std::lock_guard lock(mutex_);
        // When two fetches overlap, the later store wins, while each caller returns the token it
        // fetched itself.
        token_ = fresh;
        return fresh.token;
    }

private:
    const azure_identity::token_credential_ptr credential_;
    // Guards token_ alone; credential_ is const and is used without the lock.
    std::mutex mutex_;
    azure_identity::access_token token_;
};

// The environment's identities, in the order they are tried: workload
// identity, the environment's application, the user-assigned managed
// identity, the system-assigned one. The variables are read now.
azure_identity::token_credential_ptr environment_chain(const azure_settings& s)
{
    using azure_identity::environment_value;
    using azure_identity::non_empty_environment_value;
    azure_identity::credential_options options;
    options.ca_bundle = s.ca_file.empty() ? base::ca_bundle_path() : s.ca_file;
    options.connect_timeout = std::chrono::milliseconds(300000);

    const auto client_id = environment_value("AZURE_CLIENT_ID");
    const auto tenant_id = environment_value("AZURE_TENANT_ID");
    std::vector<azure_identity::token_credential_ptr> sources;
    // One client id can feed several sources. With client, tenant and secret set and no token
    // file, the chain is the environment's application, the managed identity of that client id,
    // then the system-assigned one.
    if (client_id && tenant_id) {
        if (const auto token_file = environment_value("AZURE_FEDERATED_TOKEN_FILE")) {
            sources.push_back(
                azure_identity::workload_identity_credential(*tenant_id, *client_id, *token_file, options));
        }
        if (env_set("AZURE_CLIENT_SECRET") || env_set("AZURE_CLIENT_CERTIFICATE_PATH")) {
            sources.push_back(azure_identity::environment_credential(options));
        }
    }
    // An empty AZURE_CLIENT_ID is passed over here, so the second variable still gets its turn.
    auto user_assigned = non_empty_environment_value("AZURE_CLIENT_ID");
    if (!user_assigned) {
        user_assigned = non_empty_environment_value("DEFAULT_IDENTITY_CLIENT_ID");
    }
    if (user_assigned) {
        sources.push_back(azure_identity::managed_identity_credential(user_assigned, options));
    }
    // Added without a condition, so the chain is never empty.
    sources.push_back(azure_identity::managed_identity_credential(std::nullopt, options));
    return azure_identity::chained_token_credential(std::move(sources));
}

// The account's default blob endpoint, or the stand-in's for tests.
std::string identity_endpoint(const azure_settings& s)
{
    const auto stand_in = azure_identity::environment_value(blob_endpoint_override);
    if (!stand_in) {
        return "https://" + s.account_name + std::string(azure_blob_domain);
    }
    if (!azure_identity::is_loopback_url(*stand_in)) {
        throw storage::exception(std::string(blob_endpoint_override) + " must be an http(s) URL of a loopback host.");
    }
    auto endpoint = *stand_in;
    // Trimmed so that the join below puts exactly one slash before the account name.
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint + "/" + s.account_name;
}

// For "acct/cont/a/b" the slashes are at 4 and 9, so the container is the 5 characters from 5,
// "cont/" with its slash, and the prefix comes from "a/b"; "acct/cont" gives "cont" without one.
// An account name already set is kept, but container and prefix are replaced, and a path with no
// slash clears both.
void split_location(const std::string& path, azure_settings& s)
{
    const auto i = path.find('/');
    if (s.account_name.empty()) {
        s.account_name = path.substr(0, i);
    }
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
    s.container_name = path.substr(i + 1, j - i);
    s.prefix = collapse_double_slashes(normalize_key(path.substr(j + 1)));
}

// Text that does not start as a number gives an expiry one hour from now. Reading stops at the
// first other character: in "1700-1" the minus lies after the 4 characters read, so 1700 is used;
// in "-5" it is at 0, inside the 2 characters read, so the hour applies.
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
    // Tested before anything is split, so a SAS pasted into the location cannot end up in the
    // account, container or prefix.
    if (path.find_first_of("?#@") != std::string::npos) {
        throw storage::exception("An Azure location must not carry a query or credentials; "
                                 "pass them in the settings instead.");
    }
    azure_settings s;
    s.account_name = non_empty(credentials, "account_name");
    s.container_name = non_empty(credentials, "container_name");
    // Gives the name the same closing slash that split_location leaves on a container followed by
    // a prefix.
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
    // With an empty path, the account and container from the credentials stand and the prefix
    // stays empty.
    if (!path.empty()) {
        split_location(path, s);
    }
    // Without a key or SAS the endpoint is left as given; if it is empty,
    // make_azure_service_client turns to the environment's identities.
    const bool keyed = !s.account_key.empty() || !s.sas_token.empty();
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
    // An endpoint alone is enough to skip the environment, with or without a SAS in its query.
    // When it has no question mark, find returns npos and substr takes the whole text.
    if (!s.account_key.empty() || !s.blob_endpoint.empty()) {
        const auto query = s.blob_endpoint.find('?');
        c.endpoint = s.blob_endpoint.substr(0, query);
        if (query != std::string::npos) {
            c.sas_token = s.blob_endpoint.substr(query + 1);
        }
        c.account_key = s.account_key;
        try {
            return std::make_shared<const azure_blob::client>(std::move(c));
        } catch (const azure_blob::invalid_connection& e) {
            throw storage::exception(e.what());
        }
    }
    const bool client_and_tenant = env_set("AZURE_CLIENT_ID") && env_set("AZURE_TENANT_ID");
    const bool admitted =
        env_set("MSI_ENDPOINT") || env_set("MSI_SECRET") ||
        (client_and_tenant && (env_set("AZURE_CLIENT_SECRET") || env_set("AZURE_CLIENT_CERTIFICATE_PATH"))) ||
        (client_and_tenant && env_set("AZURE_FEDERATED_TOKEN_FILE"));
    // The chain itself could not tell that nothing is configured, as it holds the system-assigned
    // source in any case. AZURE_CLIENT_ID on its own, for example, is refused here.
    if (!admitted) {
        throw invalid_azure_credentials_chain();
    }
    // Requests carry an access token of the first of the environment's
    // identities that gives one; no token is asked for before the first
    // request.
    c.endpoint = identity_endpoint(s);
    // The mutex makes the token cache uncopyable, so the lambda holds it by shared pointer and
    // copies of the lambda use one cache.
    c.bearer_token = [token = std::make_shared<cached_storage_token>(environment_chain(s))] { return (*token)(); };
    try {
        return std::make_shared<const azure_blob::client>(std::move(c));
    } catch (const azure_blob::invalid_connection& e) {
        throw storage::exception(e.what());
    }
}

// The slash is inserted even for an empty prefix, giving "/a" for the path "a", and normalize_key
// then runs on the joined name, as it does on names coming back from listings.
std::string azure_blob_name(const azure_settings& settings, const std::string& path)
{
    return normalize_key(settings.prefix + "/" + path);
}

} // namespace storage
