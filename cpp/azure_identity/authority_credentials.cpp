// The credentials that exchange an application's proof at the tenant's
// authority.
#include <fstream>
#include <sstream>
#include <utility>

#include "azure_identity/credentials.hpp"
#include "azure_identity/endpoints.hpp"
#include "azure_identity/token_exchange.hpp"

namespace azure_identity {

namespace {

constexpr std::size_t max_assertion_bytes = 64 * 1024;

http::request authority_request(const std::string& tenant, const credential_options& options, std::string body)
{
    check_tenant_id(tenant);
    http::request r;
    r.method = http::method::post;
    r.url = authority_host() + "/" + tenant + "/oauth2/v2.0/token";
    r.headers["Content-Type"] = "application/x-www-form-urlencoded";
    r.body = std::move(body);
    r.ca_bundle = options.ca_bundle;
    r.connect_timeout = options.connect_timeout;
    r.max_response_bytes = std::size_t{1} << 20;
    return r;
}

class client_secret final : public token_credential {
public:
    client_secret(std::string tenant, std::string client, std::string secret, credential_options options)
        : tenant_(std::move(tenant))
        , client_(std::move(client))
        , secret_(std::move(secret))
        , options_(std::move(options))
    {
    }

    access_token get_token(std::string_view scope) override
    {
        const auto body = form_body({{"client_id", client_},
                                     {"client_secret", secret_},
                                     {"scope", scope},
                                     {"grant_type", "client_credentials"}});
        return exchange_token(authority_request(tenant_, options_, body), name(), {secret_});
    }

    std::string_view name() const noexcept override { return "ClientSecretCredential"; }

private:
    std::string tenant_;
    std::string client_;
    std::string secret_;
    credential_options options_;
};

class username_password final : public token_credential {
public:
    username_password(std::string tenant, std::string client, std::string user, std::string password,
                      credential_options options)
        : tenant_(tenant.empty() ? std::string("organizations") : std::move(tenant))
        , client_(std::move(client))
        , user_(std::move(user))
        , password_(std::move(password))
        , options_(std::move(options))
    {
    }

    access_token get_token(std::string_view scope) override
    {
        const auto body = form_body({{"client_id", client_},
                                     {"username", user_},
                                     {"password", password_},
                                     {"scope", scope},
                                     {"grant_type", "password"}});
        return exchange_token(authority_request(tenant_, options_, body), name(), {password_});
    }

    std::string_view name() const noexcept override { return "UsernamePasswordCredential"; }

private:
    std::string tenant_;
    std::string client_;
    std::string user_;
    std::string password_;
    credential_options options_;
};

class workload_identity final : public token_credential {
public:
    workload_identity(std::string tenant, std::string client, std::string file, credential_options options)
        : tenant_(std::move(tenant))
        , client_(std::move(client))
        , file_(std::move(file))
        , options_(std::move(options))
    {
    }

    access_token get_token(std::string_view scope) override
    {
        if (tenant_.empty() || client_.empty() || file_.empty()) {
            throw credential_unavailable("WorkloadIdentityCredential needs AZURE_TENANT_ID, AZURE_CLIENT_ID and "
                                         "AZURE_FEDERATED_TOKEN_FILE.");
        }
        // Read at each request: the file is replaced as its token rotates.
        const auto assertion = read_assertion();
        const auto body =
            form_body({{"client_id", client_},
                       {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                       {"client_assertion", assertion},
                       {"scope", scope},
                       {"grant_type", "client_credentials"}});
        return exchange_token(authority_request(tenant_, options_, body), name(), {assertion});
    }

    std::string_view name() const noexcept override { return "WorkloadIdentityCredential"; }

private:
    std::string read_assertion() const
    {
        std::ifstream in(file_, std::ios::binary);
        std::string text;
        if (in) {
            text.resize(max_assertion_bytes + 1);
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (!in.eof() || text.size() > max_assertion_bytes) {
            throw authentication_error("WorkloadIdentityCredential cannot read the federated token file " + file_ +
                                       ".");
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (text.empty()) {
            throw authentication_error("WorkloadIdentityCredential: the federated token file " + file_ + " is empty.");
        }
        return text;
    }

    std::string tenant_;
    std::string client_;
    std::string file_;
    credential_options options_;
};

} // namespace

token_credential_ptr client_secret_credential(std::string tenant_id, std::string client_id, std::string secret,
                                              credential_options options)
{
    return std::make_shared<client_secret>(std::move(tenant_id), std::move(client_id), std::move(secret),
                                           std::move(options));
}

token_credential_ptr username_password_credential(std::string tenant_id, std::string client_id, std::string username,
                                                  std::string password, credential_options options)
{
    return std::make_shared<username_password>(std::move(tenant_id), std::move(client_id), std::move(username),
                                               std::move(password), std::move(options));
}

token_credential_ptr workload_identity_credential(std::string tenant_id, std::string client_id, std::string token_file,
                                                  credential_options options)
{
    return std::make_shared<workload_identity>(std::move(tenant_id), std::move(client_id), std::move(token_file),
                                               std::move(options));
}

} // namespace azure_identity
