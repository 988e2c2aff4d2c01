#pragma once

#include <memory>

#include "base/deferred_message.hpp"
#include "otlp/batch_processor.hpp"
#include "otlp/records.hpp"

// The export pipelines while telemetry runs. Internal to telemetry.
namespace telemetry::impl {

// A log line on its way to the exporter: its text is made, and its secrets
// redacted, on the export thread, not on the thread that logged.
struct pending_log {
    otlp::log_record record;
    std::shared_ptr<const base::deferred_message> message;
};

using span_processor = otlp::batch_processor<otlp::span_record>;
using log_processor = otlp::batch_processor<pending_log>;

// The span pipeline of the running telemetry, or null while it is off. Any
// thread; the pointer keeps the pipeline alive, and one shut down meanwhile
// drops what is pushed into it.
std::shared_ptr<span_processor> current_span_processor();

} // namespace telemetry::impl
