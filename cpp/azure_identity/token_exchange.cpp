#include "azure_identity/token_exchange.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "http/url_encode.hpp"
#include "icm/json_wrapper/json.hpp"

namespace azure_identity {

namespace {

using clock = std::chrono::system_clock;

constexpr std::size_t max_explanation = 400;
// Longer than any token lifetime the services give; a larger value is taken
// as this (an expiry far in the future is never trusted beyond a day).
constexpr std::int64_t max_lifetime_seconds = 24 * 3600;

std::string text_member(const icm::json& body, std::string_view name)
{
    const auto member = body[name];
    return member.is_string() ? std::string(member.get_string()) : std::string();
}

std::string explanation(const std::string& answer, std::initializer_list<std::string_view> secrets)
{
    std::vector<std::string> parts;
    try {
        const auto body = icm::json::parse(answer);
        if (body["error"].is_object()) {
            // The managed-identity services nest {"error": {"code", "message"}}.
            parts = {text_member(icm::json(body["error"]), "code"), text_member(icm::json(body["error"]), "message")};
        } else {
            parts = {text_member(body, "error"), text_member(body, "error_description"), text_member(body, "message")};
        }
    } catch (const std::exception&) {
        return {};
    }
    std::string text;
    for (const auto& part : parts) {
        if (!part.empty()) {
            text += text.empty() ? part : ": " + part;
        }
    }
    text = redacted(std::move(text), secrets);
    if (text.size() > max_explanation) {
        text.resize(max_explanation);
        text += "...";
    }
    return text;
}

std::optional<std::int64_t> seconds_of(const icm::json& body, std::string_view name)
{
    const auto member = body[name];
    if (member.is_number()) {
        return member.get_int64();
    }
    if (member.is_string()) {
        const auto text = member.get_string();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += http::url_encode(name);
        body += '=';
        body += http::url_encode(value);
    }
    return body;
}

std::string redacted(std::string text, std::initializer_list<std::string_view> secrets)
{
    for (const auto secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

access_token exchange_token(const http::request& r, std::string_view who,
                            std::initializer_list<std::string_view> secrets)
{
    http::response answer;
    try {
        answer = http::perform(r);
    } catch (const http::request_failed& e) {
        throw authentication_error(
            std::string(who) + " got no answer from its token service: " + redacted(e.transport_message(), secrets));
    } catch (const http::exception& e) {
        throw authentication_error(std::string(who) +
                                   " could not send its token request: " + redacted(e.what(), secrets));
    }
    if (answer.status < 200 || answer.status >= 300) {
        auto text = std::string(who) + " authentication failed: the token service answered HTTP " +
                    std::to_string(answer.status);
        if (const auto why = explanation(answer.body, secrets); !why.empty()) {
            text += " (" + why + ")";
        }
        throw authentication_error(text + ".");
    }
    try {
        const auto body = icm::json::parse(answer.body);
        access_token result;
        result.token = text_member(body, "access_token");
        if (!result.token.empty()) {
            const auto now = clock::now();
            const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
            std::int64_t lifetime = 3600;
            if (const auto in = seconds_of(body, "expires_in")) {
                lifetime = *in;
            } else if (const auto on = seconds_of(body, "expires_on")) {
                lifetime = *on - now_seconds;
            }
            result.expires_on = now + std::chrono::seconds(std::clamp<std::int64_t>(lifetime, 0, max_lifetime_seconds));
            return result;
        }
    } catch (const std::exception&) {
    }
    throw authentication_error(std::string(who) + " authentication failed: the token service's answer holds no "
                                                  "access token.");
}

} // namespace azure_identity
