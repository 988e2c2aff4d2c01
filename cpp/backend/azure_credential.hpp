#pragma once

#include "azure_identity/token_credential.hpp"

namespace backend {

// The Azure credential of the platform client, chosen by the environment;
// the first rule that holds decides ("set": present, possibly empty):
//  1. AZURE_CLIENT_ID, AZURE_TENANT_ID and AZURE_CLIENT_SECRET set: the
//     application's client secret;
//  2. AZURE_CLIENT_ID not empty and a managed identity available (MSI_ENDPOINT
//     or MSI_SECRET set): that user-assigned identity, then the
//     system-assigned one;
//  3. else DEFAULT_IDENTITY_CLIENT_ID not empty with a managed identity: the
//     same chain for that identity;
//  4. neither id and a managed identity: the system-assigned identity;
//  5. AZURE_CLIENT_ID the only one set of AZURE_CLIENT_ID, AZURE_TENANT_ID,
//     AZURE_CLIENT_SECRET, AZURE_USERNAME, AZURE_PASSWORD and
//     AZURE_FEDERATED_TOKEN_FILE: that user-assigned identity;
//  6. otherwise Azure's default sequence.
// Sends nothing; tokens are asked for later. Its transport trusts the
// certificate bundle of `base::ca_bundle_path`.
azure_identity::token_credential_ptr make_azure_credential();

} // namespace backend
