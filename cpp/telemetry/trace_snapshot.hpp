#pragma once

#include "base/trace_context.hpp"
#include "otlp/context.hpp"

namespace telemetry::impl {

// The trace context current where work was queued, made current again
// wherever the work runs. Immutable: any thread may activate it, any number
// of times.
class otel_trace_snapshot final : public base::trace_context_snapshot {
public:
    explicit otel_trace_snapshot(const otlp::span_context& context) : context_(context) {}

    // The context is current on the calling thread until the token ends.
    base::trace_scope_token activate() override;

    const otlp::span_context& context() const noexcept { return context_; }

private:
    otlp::span_context context_;
};

// The provider telemetry installs while it runs: a snapshot of the calling
// thread's current context.
base::trace_context_ptr capture_current_context();

// The snapshot of "no span": activated, work queued meanwhile belongs to no
// trace. One shared snapshot.
base::trace_context_ptr no_span_context();

} // namespace telemetry::impl
