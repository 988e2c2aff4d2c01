#include "telemetry/span.hpp"

#include "base/logger_names.hpp"
#include "telemetry/telemetry.hpp"

namespace telemetry {

std::unique_ptr<base::logging_span_holder> start_span(const std::string& name,
                                                      const std::map<std::string, std::string>& attributes)
{
    if (!is_running()) {
        return nullptr;
    }
    // This build has no trace exporter: a running telemetry keeps the log
    // span, and the attributes have nowhere to go.
    static_cast<void>(attributes);
    return std::make_unique<base::logging_span_holder>(std::string(base::logger_names::root), name);
}

} // namespace telemetry
