#include "azure_identity/endpoints.hpp"

#include <cstdlib>

#include "azure_identity/token_credential.hpp"

namespace azure_identity {

namespace {

bool is_ipv4_loopback(std::string_view host) noexcept
{
    // 127.a.b.c with decimal parts of at most three digits.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t digits = 0;
    for (const char c : host) {
        if (c == '.') {
            if (parts > 0 && digits == 0) {
                return false;
            }
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) {
                return false;
            }
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

std::string overridden(std::string_view variable, std::string_view fallback)
{
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || *value == '\0') {
        return std::string(fallback);
    }
    std::string url(value);
    if (!is_loopback_url(url)) {
        throw authentication_error(std::string(variable) + " may only name a loopback test service.");
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

} // namespace

bool is_loopback_url(std::string_view url) noexcept
{
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    std::string_view host;
    std::size_t host_end = 0;
    if (rest.starts_with("[")) {
        host_end = rest.find(']');
        if (host_end == std::string_view::npos) {
            return false;
        }
        ++host_end;
        host = rest.substr(0, host_end);
    } else {
        host_end = rest.find_first_of(":/?#");
        if (host_end == std::string_view::npos) {
            host_end = rest.size();
        }
        host = rest.substr(0, host_end);
    }
    // Nothing but a port or a path may follow the host ("127.0.0.1@evil" is
    // user information, not a host).
    if (host_end < rest.size() && rest[host_end] != ':' && rest[host_end] != '/') {
        return false;
    }
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
        return false;
    }
    return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

std::string authority_host()
{
    return overridden(authority_override_variable, public_authority_host);
}

std::string imds_endpoint()
{
    return overridden(imds_override_variable, imds_token_url);
}

std::string scope_resource(std::string_view scope)
{
    constexpr std::string_view suffix = "/.default";
    if (scope.ends_with(suffix)) {
        scope.remove_suffix(suffix.size());
    }
    return std::string(scope);
}

void check_tenant_id(std::string_view tenant)
{
    const auto fine = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    if (tenant.empty() || tenant.size() > 256 || tenant.find("..") != std::string_view::npos) {
        throw authentication_error("The Azure tenant id is not valid.");
    }
    for (const char c : tenant) {
        if (!fine(c)) {
            throw authentication_error("The Azure tenant id is not valid.");
        }
    }
}

} // namespace azure_identity
