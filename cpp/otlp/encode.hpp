#pragma once

#include <span>
#include <string>
#include <string_view>

#include "otlp/records.hpp"

// The OTLP/HTTP JSON documents of the three export paths: identifiers as
// hexadecimal strings, 64-bit integers as decimal strings, enumerations as
// numbers.
namespace otlp {

// `{"key":...,"value":{"stringValue":...}}` items.
void append_attributes(std::string& out, const attribute_list& attributes);
void append_resource(std::string& out, const resource& r);

// One "resourceSpans" entry with one scope named `scope_name`.
std::string encode_spans(const resource& r, std::string_view scope_name, std::span<const span_record> spans);

// One "resourceLogs" entry with a scope per logger name, in the order the
// names first appear.
std::string encode_logs(const resource& r, std::span<const log_record> logs);

} // namespace otlp
