/*
 * Turns log lines into OTLP records and pushes them to the log processor. Both entry points share
 * make_record for everything but the text: log redacts and stores it at once, while log_deferred
 * passes the unformatted message along.
 */
#include "telemetry/log_bridge.hpp"

#include "otlp/context.hpp"
#include "otlp/ids.hpp"
#include "otlp/redact.hpp"

namespace telemetry {

namespace impl {

// Each value is the lowest number of its OTLP severity range, for example 13 for WARN, which spans
// 13 to 16.
int severity_number(int level) noexcept
{
    switch (level) {
    case base::log_level::debug: return 5;
    case base::log_level::info: return 9;
    case base::log_level::warning: return 13;
    case base::log_level::error: return 17;
    default: return 0;
    }
}

} // namespace impl

std::string logger_adapter_telemetry::name() const
{
    return "telemetry";
}

namespace {

otlp::log_record make_record(int level, const std::string& logger_name)
{
    otlp::log_record record;
    record.logger_name = logger_name;
    record.time_unix_nano = otlp::now_unix_nano();
    record.severity_number = impl::severity_number(level);
    record.attributes = {{"service.name", "morvenic"}, {"service.version", "4.7.4"}};
    // Must be read here, on the logging thread: the export thread would not see the span that was
    // active when the line was logged.
    const auto context = otlp::current_context();
    record.trace = context.trace;
    record.span = context.span;
    return record;
}

} // namespace

void logger_adapter_telemetry::log(int level, const std::string& logger_name, const std::string& message)
{
    auto record = make_record(level, logger_name);
    record.body = otlp::redact_text(message);
    // The body is already complete, so no deferred message goes with it.
    logs_->push({std::move(record), nullptr});
}

void logger_adapter_telemetry::log_deferred(int level, const std::string& logger_name,
                                            std::shared_ptr<const base::deferred_message> message)
{
    logs_->push({make_record(level, logger_name), std::move(message)});
}

} // namespace telemetry
