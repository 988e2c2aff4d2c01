#pragma once

#include <memory>
#include <string>

#include "base/logger.hpp"
#include "telemetry/pipelines.hpp"

namespace telemetry {

// The log sink that turns the system's log lines into OTLP log records: the
// logger name is the record's scope, levels 0 to 3 map to the severities
// DEBUG, INFO, WARN and ERROR (any other level leaves the severity unset),
// the text (secrets redacted) is the body, and the attributes
// "service.name" = "morvenic" and "service.version" = "4.7.4" are set. The
// span active on the logging thread, if any, is the record's trace context.
// Called from any thread; never waits for an export.
class logger_adapter_telemetry final : public base::logger_adapter {
public:
    explicit logger_adapter_telemetry(std::shared_ptr<impl::log_processor> logs) : logs_(std::move(logs)) {}

    // "telemetry": the shutdown removes the sinks of this name.
    std::string name() const override;
    void log(int level, const std::string& logger_name, const std::string& message) override;
    // As `log`, the text made on the export thread.
    void log_deferred(int level, const std::string& logger_name,
                      std::shared_ptr<const base::deferred_message> message) override;

private:
    std::shared_ptr<impl::log_processor> logs_;
};

namespace impl {
// The OTLP severity number of a registry level; 0 for "unset".
int severity_number(int level) noexcept;
} // namespace impl

} // namespace telemetry
