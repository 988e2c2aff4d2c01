#pragma once

#include <optional>
#include <string>
#include <vector>

#include "azure_identity/token_credential.hpp"

namespace azure_identity {

// An application's client secret, exchanged at the tenant's authority
// (`authority_host()` + "/{tenant}/oauth2/v2.0/token", grant
// "client_credentials").
token_credential_ptr client_secret_credential(std::string tenant_id, std::string client_id, std::string secret,
                                              credential_options options);

// A user's name and password for an application (grant "password"); the
// tenant "organizations" when none is given.
token_credential_ptr username_password_credential(std::string tenant_id, std::string client_id, std::string username,
                                                  std::string password, credential_options options);

// A federated token read from `token_file` at each request and presented
// as the client assertion of the application (Kubernetes workload
// identity).
token_credential_ptr workload_identity_credential(std::string tenant_id, std::string client_id, std::string token_file,
                                                  credential_options options);

// The machine's managed identity: the user-assigned identity `client_id`,
// or the system-assigned one without it. The service is chosen when the
// token is asked for: MSI_ENDPOINT with MSI_SECRET (App Service), MSI_ENDPOINT
// alone (Cloud Shell), else the instance metadata service.
token_credential_ptr managed_identity_credential(std::optional<std::string> client_id, credential_options options);

// Asks its credentials in order; the first token wins. When all fail the
// error lists each one's reason.
token_credential_ptr chained_token_credential(std::vector<token_credential_ptr> sources);

// The environment's application: AZURE_TENANT_ID and AZURE_CLIENT_ID with
// AZURE_CLIENT_SECRET, else with AZURE_USERNAME and AZURE_PASSWORD (read
// now); unavailable otherwise.
token_credential_ptr environment_credential(credential_options options);

// Azure's default sequence for a process: the environment's application,
// workload identity (AZURE_FEDERATED_TOKEN_FILE with AZURE_TENANT_ID and
// AZURE_CLIENT_ID), then the managed identity (user-assigned AZURE_CLIENT_ID
// when set).
token_credential_ptr default_azure_credential(credential_options options);

} // namespace azure_identity
