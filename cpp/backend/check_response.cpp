#include "backend/check_response.hpp"

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backend/errors.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "http/exceptions.hpp"
#include "http/json_body.hpp"

namespace backend {

namespace {

constexpr std::size_t max_raw_text = 1000;

std::optional<icm::json> try_parse(const std::string& body)
{
    try {
        return icm::json::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string json_text(const icm::json& value)
{
    return value.is_string() ? std::string(value.get_string()) : value.dump();
}

std::string body_text(const http::response& r, const std::optional<icm::json>& parsed)
{
    if (parsed) {
        return json_text(*parsed);
    }
    if (r.body.empty()) {
        return fmt::format("HTTP status {}", r.status);
    }
    if (r.body.size() > max_raw_text) {
        std::string shortened;
        shortened.reserve(max_raw_text + 3);
        shortened.append(std::string_view(r.body).substr(0, max_raw_text)).append("...");
        return shortened;
    }
    return r.body;
}

template <typename Error>
[[noreturn]] void fail_logged(std::string_view format, std::string text)
{
    base::log_error(base::logger_names::client, format, text);
    throw Error(std::move(text));
}

// The integer "code" of a 403 answer, when it has one.
std::optional<std::int64_t> agreement_code(const std::optional<icm::json>& parsed)
{
    if (!parsed || !parsed->is_object() || !parsed->contains("code")) {
        return std::nullopt;
    }
    const auto code = (*parsed)["code"];
    if (code.is_bool()) {
        return code.get_bool() ? 1 : 0;
    }
    if (code.is_number()) {
        return code.get_int64();
    }
    return std::nullopt;
}

std::string agreement_message(std::string_view org, std::string_view dataset)
{
    const std::string which =
        org.empty() && dataset.empty() ? std::string("this dataset") : fmt::format("the dataset {}/{}", org, dataset);
    return fmt::format("The owner of {} requires that you agree to their terms before you access it; "
                       "open the dataset to see the terms and accept them.",
                       which);
}

} // namespace

std::optional<std::vector<std::string>> terms_to_agree(const http::response& r)
{
    if (r.status != 403) {
        return std::nullopt;
    }
    const auto parsed = try_parse(r.body);
    if (agreement_code(parsed) != 1) {
        return std::nullopt;
    }
    std::vector<std::string> terms;
    if (!parsed->contains("agreements")) {
        return terms;
    }
    const auto agreements = (*parsed)["agreements"];
    if (!agreements.is_array()) {
        throw agreement_error("The platform's terms (\"agreements\") are not a list: " + agreements.dump());
    }
    terms.reserve(agreements.size());
    for (std::size_t i = 0; i < agreements.size(); ++i) {
        const auto element = agreements.at(i);
        if (!element.is_object() || (element.contains("text") && !element["text"].is_string())) {
            throw agreement_error("A term of the platform's terms is not an object with a text \"text\": " +
                                  element.dump());
        }
        terms.emplace_back(element.contains("text") ? std::string(element["text"].get_string()) : std::string());
    }
    return terms;
}

std::string response_text(const http::response& r)
{
    return body_text(r, try_parse(r.body));
}

icm::json check_response(const http::response& r, std::string_view org, std::string_view dataset)
{
    if (r.status >= 200 && r.status < 300) {
        return http::parse_json_body(r);
    }
    // An answer of any status whose body is not JSON, an empty one included,
    // is reported as such, not by its status.
    const auto parsed = try_parse(r.body);
    if (!parsed) {
        throw http::body_is_not_json();
    }
    switch (r.status) {
    case 400: fail_logged<bad_request_error>("Bad request error happened: {}", body_text(r, parsed));
    case 401: fail_logged<authentication_error>("Authorization error happened: {}", body_text(r, parsed));
    case 404: fail_logged<not_found_error>("NotFound error happened: {}", body_text(r, parsed));
    case 422: fail_logged<unprocessable_entity_error>("Unprocessable entity error happened: {}", body_text(r, parsed));
    case 403: {
        const auto code = agreement_code(parsed);
        if (code == 2) {
            throw not_logged_in_agreement_error();
        }
        if (code == 1) {
            throw agreement_error(agreement_message(org, dataset));
        }
        throw authorization_error(body_text(r, parsed));
    }
    default: break;
    }
    const auto text = body_text(r, parsed);
    base::log_error(base::logger_names::client, "The platform answered with status {}: {}", r.status, text);
    throw unexpected_status_error(r.status, text);
}

} // namespace backend
