#pragma once

#include <memory>

#include "otlp/batch_processor.hpp"
#include "otlp/records.hpp"

// The export pipelines while telemetry runs. Internal to telemetry.
namespace telemetry::impl {

using span_processor = otlp::batch_processor<otlp::span_record>;
using log_processor = otlp::batch_processor<otlp::log_record>;

// The span pipeline of the running telemetry, or null while it is off. Any
// thread; the pointer keeps the pipeline alive, and one shut down meanwhile
// drops what is pushed into it.
std::shared_ptr<span_processor> current_span_processor();

// What the three pipelines dropped or failed to export since they started:
// for tests and diagnostics. Zero while telemetry is off.
struct pipeline_stats {
    otlp::batch_stats spans;
    otlp::batch_stats logs;
    std::uint64_t failed_metric_exports = 0;
};
pipeline_stats current_stats();

} // namespace telemetry::impl
