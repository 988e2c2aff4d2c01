#include "telemetry/trace_snapshot.hpp"

#include <memory>

namespace telemetry::impl {

namespace {

void end_scope(void* scope) noexcept
{
    delete static_cast<otlp::context_scope*>(scope);
}

} // namespace

base::trace_scope_token otel_trace_snapshot::activate()
{
    // "No span" over "no span" changes nothing: most queued work carries no
    // span, and its activation then costs nothing.
    if (!context_.valid() && !otlp::current_context().valid()) {
        return {};
    }
    return base::trace_scope_token(new otlp::context_scope(context_), end_scope);
}

base::trace_context_ptr capture_current_context()
{
    const auto current = otlp::current_context();
    if (!current.valid()) {
        // One shared snapshot of "no span" instead of one per queued task.
        return no_span_context();
    }
    return std::make_shared<otel_trace_snapshot>(current);
}

base::trace_context_ptr no_span_context()
{
    static const auto none = std::make_shared<otel_trace_snapshot>(otlp::span_context{});
    return none;
}

} // namespace telemetry::impl
