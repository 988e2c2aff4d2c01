#include "telemetry/trace_snapshot.hpp"

#include <memory>

namespace telemetry::impl {

namespace {

void end_scope(void* scope) noexcept { delete static_cast<otlp::context_scope*>(scope); }

} // namespace

base::trace_scope_token otel_trace_snapshot::activate()
{
    return base::trace_scope_token(new otlp::context_scope(context_), end_scope);
}

base::trace_context_ptr capture_current_context()
{
    return std::make_shared<otel_trace_snapshot>(otlp::current_context());
}

} // namespace telemetry::impl
