#include "backend/client.hpp"

#include <exception>
#include <utility>

#include "http/perform.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/linked/platform_client.hpp"

namespace backend {

endpoint_parts split_endpoint(std::string_view endpoint)
{
    if (endpoint.size() > 8) {
        if (const auto slash = endpoint.find('/', 8); slash != std::string_view::npos) {
            return {std::string(endpoint.substr(0, slash)), std::string(endpoint.substr(slash))};
        }
    }
    return {std::string(endpoint), {}};
}

std::shared_ptr<client> client::create(std::string endpoint)
{
    return create(std::move(endpoint), make_auth_provider(provider_type_from_env()));
}

std::shared_ptr<client> client::create(std::string endpoint, std::shared_ptr<auth_provider> provider)
{
    if (!provider) {
        throw exception("A platform client needs an authentication provider.");
    }
    return std::make_shared<client>(private_tag{}, std::move(endpoint), std::move(provider));
}

client::client(private_tag, std::string endpoint, std::shared_ptr<auth_provider> provider)
    : endpoint_(std::move(endpoint))
    , parts_(split_endpoint(endpoint_))
    , provider_(std::move(provider))
{
}

std::string client::resolve_token(const std::string& token) const
{
    const auto named = provider_type_from_env();
    auto held = provider_.load();
    if (held->type() != named) {
        held = make_auth_provider(named);
        provider_.store(held);
    }
    // The variable may have changed since: the credential follows what it
    // names at this moment.
    const auto now = provider_type_from_env();
    if (now == provider_type::tallowmere) {
        return token;
    }
    if (now == held->type()) {
        return held->credential(token);
    }
    return make_auth_provider(now)->credential(token);
}

http::header_map client::platform_headers(const std::string& credential, bool json_body) const
{
    http::header_map headers{
        {"X-Tallowmere-Provider-Type", std::string(provider_type_name(provider_type_from_env()))},
        {"Authorization", "Bearer " + credential},
        {"Tallowmere-Api-Version", std::string(platform_api_version)},
    };
    if (json_body) {
        headers.emplace("Content-Type", "application/json");
    }
    return headers;
}

std::string client::url_for(std::string_view api_path) const
{
    if (api_path.empty() || api_path.front() != '/') {
        throw exception("A platform API path must begin with \"/\".");
    }
    std::string url;
    url.reserve(parts_.base.size() + parts_.path.size() + api_path.size());
    url.append(parts_.base).append(parts_.path).append(api_path);
    return url;
}

async::promise<http::response> client::post(std::string_view api_path, const icm::json& body,
                                            http::header_map headers) const
{
    return send(http::method::post, api_path, std::move(headers), body.dump());
}

async::promise<http::response> client::get(std::string_view api_path, http::header_map headers) const
{
    return send(http::method::get, api_path, std::move(headers), {});
}

async::promise<http::response> client::del(std::string_view api_path, http::header_map headers) const
{
    return send(http::method::del, api_path, std::move(headers), {});
}

async::promise<http::response> client::send(http::method method, std::string_view api_path, http::header_map headers,
                                            std::string body) const
{
    try {
        http::request r;
        r.method = method;
        r.url = url_for(api_path);
        r.headers = std::move(headers);
        r.body = std::move(body);
        return http::perform_async(std::move(r), storage::general_work_queue());
    } catch (...) {
        return async::make_error_promise<http::response>(std::current_exception());
    }
}

} // namespace backend
