/*
 * Turns the OTLP JSON bodies that a scripted HTTP server received into flat records a test can
 * search. A test points telemetry at endpoint(), lets it export, and hands documents() for one
 * path to spans_of or logs_of, which unfold the nesting of resource, scope and item. The start-up
 * check is told from real exports by its body, so documents() can skip it and checks() can count
 * it.
 */
#pragma once

// A loopback OTLP/HTTP collector for the telemetry tests: the scripted
// loopback server, with the documents it received read back by an
// independent JSON parser.

#include <string>
#include <string_view>
#include <vector>

#include "icm/json_wrapper/json.hpp"
#include "otlp/sender.hpp"
#include "support/loopback_http_server.hpp"

namespace telemetry_test {

class collector {
public:
    explicit collector(std::vector<test_support::scripted_response> script = {}) : server_(std::move(script)) {}

    // The endpoint to configure: the server's URL with a trailing "/".
    std::string endpoint() const { return server_.url() + "/"; }
    std::string url() const { return server_.url(); }

    // A copy of what has arrived so far, the start-up check included; later requests do not appear
    // in it.
    std::vector<test_support::recorded_request> requests() const { return server_.requests(); }

    // The documents posted to `path` ("/v1/traces", ...), the start-up
    // check left out.
    std::vector<icm::json> documents(std::string_view path) const
    {
        std::vector<icm::json> out;
        for (const auto& r : server_.requests()) {
            // The path cannot tell the check apart, because it is posted to the traces path too;
            // the whole body is compared instead.
            if (r.target == path && r.body != otlp::check_document()) {
                out.push_back(icm::json::parse(r.body));
            }
        }
        return out;
    }

    std::size_t checks() const
    {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.body == otlp::check_document() ? 1 : 0;
        }
        return n;
    }

private:
    test_support::loopback_http_server server_;
};

// The string value of attribute `key` in an OTLP attribute list, or
// "<absent>".
template <typename Json>
std::string attribute(const Json& list, std::string_view key)
{
    // The first entry with the key wins. The marker returned at the end keeps a missing attribute
    // distinct from one whose value is an empty string.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list.at(i)["key"].get_string() == key) {
            return std::string(list.at(i)["value"]["stringValue"].get_string());
        }
    }
    return "<absent>";
}

// Every span of the trace documents.
struct exported_span {
    std::string name;
    std::string trace_id;
    std::string span_id;
    // Empty for a root span, whose JSON has no parentSpanId.
    std::string parent_span_id;
    icm::json attributes;
};

inline std::vector<exported_span> spans_of(const std::vector<icm::json>& documents)
{
    std::vector<exported_span> out;
    for (const auto& d : documents) {
        const auto resource_spans = d["resourceSpans"];
        for (std::size_t r = 0; r < resource_spans.size(); ++r) {
            const auto scopes = resource_spans.at(r)["scopeSpans"];
            for (std::size_t s = 0; s < scopes.size(); ++s) {
                const auto spans = scopes.at(s)["spans"];
                for (std::size_t i = 0; i < spans.size(); ++i) {
                    const auto span = spans.at(i);
                    // The attributes are dumped and parsed again so that the record can outlive
                    // the documents, which callers often pass as a temporary.
                    out.push_back(
                        {std::string(span["name"].get_string()), std::string(span["traceId"].get_string()),
                         std::string(span["spanId"].get_string()),
                         span.contains("parentSpanId") ? std::string(span["parentSpanId"].get_string()) : std::string(),
                         icm::json::parse(span["attributes"].dump())});
                }
            }
        }
    }
    return out;
}

struct exported_log {
    std::string scope;
    // Stays 0 when the record has no severityNumber, so an absent severity and an explicit 0 look
    // the same.
    std::int64_t severity = 0;
    std::string body;
    // This and the span id are empty when the record does not carry them.
    std::string trace_id;
    std::string span_id;
    icm::json attributes;
};

inline std::vector<exported_log> logs_of(const std::vector<icm::json>& documents)
{
    std::vector<exported_log> out;
    for (const auto& d : documents) {
        // Reads the first resource of a document and needs it to exist, whereas spans_of walks the
        // whole list of resources.
        const auto scopes = d["resourceLogs"].at(0)["scopeLogs"];
        for (std::size_t s = 0; s < scopes.size(); ++s) {
            const auto records = scopes.at(s)["logRecords"];
            for (std::size_t i = 0; i < records.size(); ++i) {
                const auto r = records.at(i);
                out.push_back({std::string(scopes.at(s)["scope"]["name"].get_string()),
                               r.contains("severityNumber") ? r["severityNumber"].get_int64() : 0,
                               std::string(r["body"]["stringValue"].get_string()),
                               r.contains("traceId") ? std::string(r["traceId"].get_string()) : std::string(),
                               r.contains("spanId") ? std::string(r["spanId"].get_string()) : std::string(),
                               icm::json::parse(r["attributes"].dump())});
            }
        }
    }
    return out;
}

} // namespace telemetry_test
