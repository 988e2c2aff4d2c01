#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "otlp/ids.hpp"

// What the pipelines carry from the recording threads to the exporters.
namespace otlp {

// String-valued attributes in the order given; every value OTLP receives
// from this system is a string.
using attribute_list = std::vector<std::pair<std::string, std::string>>;

// Sets `key` to `value`, replacing an earlier value of the same key in place.
void set_attribute(attribute_list& list, std::string key, std::string value);

// The process as a collector sees it; shared by the three pipelines.
struct resource {
    attribute_list attributes;
};

struct span_record {
    otlp::trace_id trace;
    otlp::span_id span;
    // All zero for a root span.
    otlp::span_id parent;
    std::string name;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    attribute_list attributes;
};

struct log_record {
    // The instrumentation scope: the component logger's name.
    std::string logger_name;
    std::uint64_t time_unix_nano = 0;
    // OTLP severity numbers (5 debug, 9 info, 13 warn, 17 error); 0 = unset.
    int severity_number = 0;
    std::string body;
    attribute_list attributes;
    // The span active where the line was logged, when there was one.
    otlp::trace_id trace;
    otlp::span_id span;
};

} // namespace otlp
