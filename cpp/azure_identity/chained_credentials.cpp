// Credentials made of other credentials: a chain, the environment's
// application and Azure's default sequence.
#include <utility>

#include "azure_identity/credentials.hpp"
#include "azure_identity/environment.hpp"

namespace azure_identity {

namespace {

class chained final : public token_credential {
public:
    chained(std::vector<token_credential_ptr> sources, std::string_view name)
        : sources_(std::move(sources))
        , name_(name)
    {
    }

    access_token get_token(std::string_view scope) override
    {
        std::string reasons;
        for (const auto& source : sources_) {
            try {
                return source->get_token(scope);
            } catch (const authentication_error& e) {
                reasons += "\n  " + std::string(source->name()) + ": " + e.what();
            }
        }
        throw authentication_error(name_ + " found no credential that gives a token:" + reasons);
    }

    std::string_view name() const noexcept override { return name_; }

private:
    std::vector<token_credential_ptr> sources_;
    std::string name_;
};

class unavailable final : public token_credential {
public:
    access_token get_token(std::string_view) override
    {
        throw credential_unavailable("EnvironmentCredential needs AZURE_TENANT_ID and AZURE_CLIENT_ID with "
                                     "AZURE_CLIENT_SECRET, or AZURE_CLIENT_ID with AZURE_USERNAME and "
                                     "AZURE_PASSWORD.");
    }

    std::string_view name() const noexcept override { return "EnvironmentCredential"; }
};

} // namespace

token_credential_ptr chained_token_credential(std::vector<token_credential_ptr> sources)
{
    return std::make_shared<chained>(std::move(sources), "ChainedTokenCredential");
}

token_credential_ptr environment_credential(credential_options options)
{
    const auto tenant = non_empty_environment_value("AZURE_TENANT_ID");
    const auto client = non_empty_environment_value("AZURE_CLIENT_ID");
    const auto secret = non_empty_environment_value("AZURE_CLIENT_SECRET");
    const auto user = non_empty_environment_value("AZURE_USERNAME");
    const auto password = non_empty_environment_value("AZURE_PASSWORD");
    if (tenant && client && secret) {
        return client_secret_credential(*tenant, *client, *secret, std::move(options));
    }
    if (client && user && password) {
        return username_password_credential(tenant.value_or(""), *client, *user, *password, std::move(options));
    }
    return std::make_shared<unavailable>();
}

token_credential_ptr default_azure_credential(credential_options options)
{
    std::vector<token_credential_ptr> sources;
    sources.push_back(environment_credential(options));
    sources.push_back(
        workload_identity_credential(non_empty_environment_value("AZURE_TENANT_ID").value_or(""),
                                     non_empty_environment_value("AZURE_CLIENT_ID").value_or(""),
                                     non_empty_environment_value("AZURE_FEDERATED_TOKEN_FILE").value_or(""), options));
    sources.push_back(managed_identity_credential(non_empty_environment_value("AZURE_CLIENT_ID"), options));
    return std::make_shared<chained>(std::move(sources), "DefaultAzureCredential");
}

} // namespace azure_identity
