// The managed identity of the machine, from whichever local service the
// environment names.
#include <algorithm>
#include <utility>

#include "azure_identity/credentials.hpp"
#include "azure_identity/endpoints.hpp"
#include "azure_identity/environment.hpp"
#include "azure_identity/token_exchange.hpp"
#include "http/url_encode.hpp"

namespace azure_identity {

namespace {

// The metadata service answers at once where it exists; elsewhere its
// address leads nowhere, and a chain must not wait minutes before it asks
// the next source.
constexpr std::chrono::seconds metadata_connect_timeout{2};

class managed_identity final : public token_credential {
public:
    managed_identity(std::optional<std::string> client_id, credential_options options)
        : client_id_(std::move(client_id))
        , options_(std::move(options))
    {
    }

    access_token get_token(std::string_view scope) override
    {
        const auto resource = scope_resource(scope);
        const auto endpoint = non_empty_environment_value("MSI_ENDPOINT");
        const auto secret = non_empty_environment_value("MSI_SECRET");
        http::request r;
        r.ca_bundle = options_.ca_bundle;
        r.connect_timeout = options_.connect_timeout;
        r.max_response_bytes = std::size_t{1} << 20;
        if (endpoint && secret) {
            // App Service: the secret in the "secret" header.
            check_url(*endpoint);
            r.method = http::method::get;
            r.url = *endpoint + separator(*endpoint) + "resource=" + http::url_encode(resource) +
                    "&api-version=2017-09-01" + id_parameter("clientid");
            r.headers["secret"] = *secret;
        } else if (endpoint) {
            // Cloud Shell: a form post.
            check_url(*endpoint);
            r.method = http::method::post;
            r.url = *endpoint;
            r.headers["Metadata"] = "true";
            r.headers["Content-Type"] = "application/x-www-form-urlencoded";
            r.body = client_id_ ? form_body({{"resource", resource}, {"client_id", *client_id_}})
                                : form_body({{"resource", resource}});
        } else {
            const auto url = imds_endpoint();
            r.method = http::method::get;
            r.url = url + separator(url) + "api-version=2018-02-01&resource=" + http::url_encode(resource) +
                    id_parameter("client_id");
            r.headers["Metadata"] = "true";
            r.connect_timeout = std::min<std::chrono::milliseconds>(options_.connect_timeout, metadata_connect_timeout);
        }
        return exchange_token(r, name(), {secret ? std::string_view(*secret) : std::string_view()});
    }

    std::string_view name() const noexcept override { return "ManagedIdentityCredential"; }

private:
    static std::string separator(const std::string& url) { return url.find('?') == std::string::npos ? "?" : "&"; }

    static void check_url(const std::string& url)
    {
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            throw authentication_error("ManagedIdentityCredential: MSI_ENDPOINT is not an http(s) URL.");
        }
    }

    std::string id_parameter(std::string_view name) const
    {
        return client_id_ ? "&" + std::string(name) + "=" + http::url_encode(*client_id_) : std::string();
    }

    std::optional<std::string> client_id_;
    credential_options options_;
};

} // namespace

token_credential_ptr managed_identity_credential(std::optional<std::string> client_id, credential_options options)
{
    return std::make_shared<managed_identity>(std::move(client_id), std::move(options));
}

} // namespace azure_identity
