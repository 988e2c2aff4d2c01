/*
 * Builds the JSON export documents by appending to one string, with no tree in between. The two
 * encode functions each write the resource first, then the spans under a single scope or the logs
 * under one scope per logger. Braces, commas and field names are literals here, while text values
 * and 64-bit integers go through the `json` helpers for escaping and quoting. The literals that
 * open and close a document must therefore stay in step.
 */
#include "otlp/encode.hpp"

#include <unordered_map>
#include <vector>

#include "otlp/json_writer.hpp"

namespace otlp {

// Pairs keep their list order and repeated keys are not merged. An empty list gives `[]`.
void append_attributes(std::string& out, const attribute_list& attributes)
{
    out.push_back('[');
    bool first = true;
    for (const auto& [key, value] : attributes) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        out += "{\"key\":";
        json::append_string(out, key);
        out += ",\"value\":{\"stringValue\":";
        json::append_string(out, value);
        out += "}}";
    }
    out.push_back(']');
}

void append_resource(std::string& out, const resource& r)
{
    out += "{\"attributes\":";
    append_attributes(out, r.attributes);
    out.push_back('}');
}

std::string encode_spans(const resource& r, std::string_view scope_name, std::span<const span_record> spans)
{
    std::string out = "{\"resourceSpans\":[{\"resource\":";
    append_resource(out, r);
    out += ",\"scopeSpans\":[{\"scope\":{\"name\":";
    json::append_string(out, scope_name);
    out += "},\"spans\":[";
    bool first = true;
    for (const auto& s : spans) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        // Hexadecimal digits need no escaping, so the identifiers are quoted directly.
        out += "{\"traceId\":\"" + s.trace.hex() + "\",\"spanId\":\"" + s.span.hex() + "\"";
        // A root span has no valid parent, and the field is then left out rather than written as
        // zeros.
        if (s.parent.valid()) {
            out += ",\"parentSpanId\":\"" + s.parent.hex() + "\"";
        }
        out += ",\"name\":";
        json::append_string(out, s.name);
        // SPAN_KIND_INTERNAL.
        out += ",\"kind\":1,\"startTimeUnixNano\":";
        json::append_uint64_string(out, s.start_unix_nano);
        out += ",\"endTimeUnixNano\":";
        json::append_uint64_string(out, s.end_unix_nano);
        out += ",\"attributes\":";
        append_attributes(out, s.attributes);
        out += ",\"status\":{}}";
    }
    // Closes, in order, the spans, the scope entry, `scopeSpans`, the resource entry,
    // `resourceSpans` and the document.
    out += "]}]}]}";
    return out;
}

namespace {

// Only these exact numbers have a name: 9 gives "INFO", but 10 gives an empty view and is exported
// as a number alone.
std::string_view severity_text(int number) noexcept
{
    switch (number) {
    case 5: return "DEBUG";
    case 9: return "INFO";
    case 13: return "WARN";
    case 17: return "ERROR";
    default: return {};
    }
}

void append_log(std::string& out, const log_record& l)
{
    out += "{\"timeUnixNano\":";
    json::append_uint64_string(out, l.time_unix_nano);
    out += ",\"observedTimeUnixNano\":";
    // The same timestamp serves as both event time and observed time.
    json::append_uint64_string(out, l.time_unix_nano);
    // Zero means no severity in OTLP, so both severity fields are omitted.
    if (l.severity_number != 0) {
        out += ",\"severityNumber\":" + std::to_string(l.severity_number);
        if (const auto text = severity_text(l.severity_number); !text.empty()) {
            out += ",\"severityText\":";
            json::append_string(out, text);
        }
    }
    out += ",\"body\":{\"stringValue\":";
    json::append_string(out, l.body);
    out += "},\"attributes\":";
    append_attributes(out, l.attributes);
    // The span identifier alone decides whether both identifiers are written.
    if (l.span.valid()) {
        out += ",\"traceId\":\"" + l.trace.hex() + "\",\"spanId\":\"" + l.span.hex() + "\"";
    }
    out.push_back('}');
}

} // namespace

std::string encode_logs(const resource& r, std::span<const log_record> logs)
{
    // Records grouped by logger, each group in the order recorded.
    std::vector<std::string_view> names;
    // The map has no useful order, so `names` records first appearances. Loggers a, b, a give
    // names {a, b}, with records 0 and 2 under a. The groups point into `logs` instead of copying
    // records.
    std::unordered_map<std::string_view, std::vector<const log_record*>> groups;
    for (const auto& l : logs) {
        auto [it, inserted] = groups.try_emplace(l.logger_name);
        if (inserted) {
            names.push_back(l.logger_name);
        }
        it->second.push_back(&l);
    }
    std::string out = "{\"resourceLogs\":[{\"resource\":";
    append_resource(out, r);
    out += ",\"scopeLogs\":[";
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (n != 0) {
            out.push_back(',');
        }
        out += "{\"scope\":{\"name\":";
        json::append_string(out, names[n]);
        out += "},\"logRecords\":[";
        // Each name was inserted together with its group, so this lookup never adds an entry.
        const auto& group = groups[names[n]];
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            append_log(out, *group[i]);
        }
        out += "]}";
    }
    out += "]}]}";
    return out;
}

} // namespace otlp
