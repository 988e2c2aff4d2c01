#include "backend/azure_credential.hpp"

#include "azure_identity/credentials.hpp"
#include "azure_identity/environment.hpp"
#include "base/certificate_bundle.hpp"

namespace backend {

namespace {

using azure_identity::environment_value;
using azure_identity::non_empty_environment_value;

azure_identity::token_credential_ptr user_then_system(const std::string& client_id,
                                                      const azure_identity::credential_options& options)
{
    return azure_identity::chained_token_credential({azure_identity::managed_identity_credential(client_id, options),
                                                     azure_identity::managed_identity_credential({}, options)});
}

} // namespace

azure_identity::token_credential_ptr make_azure_credential()
{
    azure_identity::credential_options options;
    options.ca_bundle = base::ca_bundle_path();

    const auto client_id = environment_value("AZURE_CLIENT_ID");
    const auto tenant_id = environment_value("AZURE_TENANT_ID");
    const auto secret = environment_value("AZURE_CLIENT_SECRET");
    if (client_id && tenant_id && secret) {
        return azure_identity::client_secret_credential(*tenant_id, *client_id, *secret, options);
    }
    const bool managed = environment_value("MSI_ENDPOINT") || environment_value("MSI_SECRET");
    const auto user_id = non_empty_environment_value("AZURE_CLIENT_ID");
    const auto default_id = non_empty_environment_value("DEFAULT_IDENTITY_CLIENT_ID");
    if (managed && user_id) {
        return user_then_system(*user_id, options);
    }
    if (managed && default_id && !user_id) {
        return user_then_system(*default_id, options);
    }
    if (managed && !user_id && !default_id) {
        return azure_identity::managed_identity_credential({}, options);
    }
    int set = 0;
    for (const auto* name : {"AZURE_CLIENT_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_SECRET", "AZURE_USERNAME",
                             "AZURE_PASSWORD", "AZURE_FEDERATED_TOKEN_FILE"}) {
        set += environment_value(name) ? 1 : 0;
    }
    if (set == 1 && client_id) {
        // An empty id names no identity: the system-assigned one answers.
        return azure_identity::managed_identity_credential(user_id, options);
    }
    return azure_identity::default_azure_credential(options);
}

} // namespace backend
