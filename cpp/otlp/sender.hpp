#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/header_map.hpp"

// Posts OTLP/HTTP JSON documents to a collector.
namespace otlp {

struct sender_settings {
    // The full URL of one export path, "http://" or "https://".
    std::string url;
    // Sent with every request beside "Content-Type: application/json".
    // Values are never logged.
    http::header_map headers;
    std::chrono::milliseconds timeout{10000};
};

// The headers an exporter starts from: those of OTEL_EXPORTER_OTLP_HEADERS
// ("name=value" items separated by ",", blanks around them trimmed, values
// percent-decoded; an item without "=" or with an empty name is skipped;
// a name or value holding a line break is dropped). With a non-empty
// `api_key`, every "Authorization" among them is replaced by
// "Authorization: <api_key>", the key sent as it is.
http::header_map exporter_headers(const std::string& api_key);

// Parses a header list in the format of OTEL_EXPORTER_OTLP_HEADERS.
http::header_map parse_header_list(std::string_view text);

class sender {
public:
    explicit sender(sender_settings settings) : settings_(std::move(settings)) {}

    // Posts `body`; true when the collector answered 2xx. Never throws; a
    // failure is only reported by the result.
    bool post(const std::string& body) const;

    const sender_settings& settings() const noexcept { return settings_; }

private:
    sender_settings settings_;
};

// The start-up check of a collector: posts a small fixed trace document to
// `traces_url` with "Content-Type: application/json" and, when `api_key` is
// not empty, "Authorization: <api_key>". True when an answer arrives with a
// status from 200 to 299, 415 or 422 (a collector that exists but rejects
// the document).
bool collector_answers(const std::string& traces_url, const std::string& api_key);

// The check's body: one resource named "validation-check" with one empty
// span of the scope "validator".
std::string_view check_document() noexcept;

} // namespace otlp
