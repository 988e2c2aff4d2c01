#include "otlp/sender.hpp"

#include <cstdlib>

#include "base/certificate_bundle.hpp"
#include "http/perform.hpp"

namespace otlp {

namespace {

std::string_view trim(std::string_view s) noexcept
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decoded(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool has_line_break(std::string_view s) noexcept
{
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Short bounds for the start-up check: it runs on the thread that starts
// telemetry (module import among them), which must not hang on a collector
// that never answers.
constexpr std::chrono::milliseconds check_timeout{5000};
constexpr std::chrono::milliseconds check_connect_timeout{2000};

} // namespace

http::header_map parse_header_list(std::string_view text)
{
    http::header_map headers;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const auto name = trim(item.substr(0, equals));
        auto value = percent_decoded(trim(item.substr(equals + 1)));
        if (name.empty() || has_line_break(name) || has_line_break(value)) {
            continue;
        }
        headers[std::string(name)] = std::move(value);
    }
    return headers;
}

http::header_map exporter_headers(const std::string& api_key)
{
    http::header_map headers;
    if (const char* list = std::getenv("OTEL_EXPORTER_OTLP_HEADERS"); list != nullptr) {
        headers = parse_header_list(list);
    }
    if (!api_key.empty()) {
        // The map compares names without regard to case: one entry is left.
        headers.erase("Authorization");
        headers.emplace("Authorization", api_key);
    }
    return headers;
}

bool sender::post(const std::string& body) const
{
    try {
        http::request r;
        r.method = http::method::post;
        r.url = settings_.url;
        r.headers = settings_.headers;
        r.headers["Content-Type"] = "application/json";
        r.borrowed_body = body;
        r.timeout = settings_.timeout;
        r.ca_bundle = base::ca_bundle_path();
        r.max_response_bytes = std::size_t{1} << 20;
        const auto answer = http::perform(r);
        return answer.status >= 200 && answer.status < 300;
    } catch (...) {
        return false;
    }
}

std::string_view check_document() noexcept
{
    return R"({
  "resourceSpans": [
    {
      "resource": { "attributes": [{ "key": "service.name", "value": { "stringValue": "validation-check" } }] },
      "scopeSpans": [
        { "scope": { "name": "validator" }, "spans": [{}] }
      ]
    }
  ]
}
)";
}

bool collector_answers(const std::string& traces_url, const std::string& api_key)
{
    try {
        http::request r;
        r.method = http::method::post;
        r.url = traces_url;
        if (!api_key.empty()) {
            r.headers["Authorization"] = api_key;
        }
        r.headers["Content-Type"] = "application/json";
        r.borrowed_body = check_document();
        r.timeout = check_timeout;
        r.connect_timeout = check_connect_timeout;
        r.ca_bundle = base::ca_bundle_path();
        r.max_response_bytes = std::size_t{1} << 20;
        const auto status = http::perform(r).status;
        return (status >= 200 && status < 300) || status == 415 || status == 422;
    } catch (...) {
        return false;
    }
}

} // namespace otlp
