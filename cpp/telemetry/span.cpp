/*
 * Starts spans that are both log spans and trace records. The constructor takes the thread's
 * current context as parent and makes the new span current; end, called directly or by the
 * destructor, stamps the finish time and pushes the record to the span processor. Callers get null
 * while telemetry is off.
 */
#include "telemetry/span.hpp"

#include <utility>

#include "base/logger_names.hpp"
#include "otlp/ids.hpp"
#include "otlp/redact.hpp"
#include "telemetry/telemetry.hpp"

namespace telemetry {

std::unique_ptr<base::logging_span_holder> start_span(const std::string& name,
                                                      const std::map<std::string, std::string>& attributes)
{
    if (!is_running()) {
        return nullptr;
    }
    auto tracer = impl::current_span_processor();
    if (!tracer) {
        // Stopped meanwhile: the log span alone.
        return std::make_unique<base::logging_span_holder>(std::string(base::logger_names::root), name);
    }
    return std::make_unique<impl::span_holder_impl>(std::move(tracer), name, attributes);
}

void leave_scope(base::logging_span_holder* span) noexcept
{
    // The cast gives null for a null pointer and for a plain log span, and both are then left
    // alone.
    if (auto* traced = dynamic_cast<span_holder*>(span)) {
        traced->leave_scope();
    }
}

namespace impl {

span_holder_impl::span_holder_impl(std::shared_ptr<span_processor> tracer, const std::string& name,
                                   const std::map<std::string, std::string>& attributes)
    : span_holder(std::string(base::logger_names::root), name)
    , tracer_(std::move(tracer))
    , span_(std::make_unique<otlp::span_record>())
{
    // Must come before the new scope is set, or the span would become its own parent. Without a
    // valid parent a new trace begins.
    const auto parent = otlp::current_context();
    context_.trace = parent.valid() ? parent.trace : otlp::new_trace_id();
    context_.span = otlp::new_span_id();
    span_->trace = context_.trace;
    span_->span = context_.span;
    span_->parent = parent.span;
    span_->name = name;
    span_->attributes.assign(attributes.begin(), attributes.end());
    // Attribute values are redacted before the record can reach the processor.
    otlp::redact_attributes(span_->attributes);
    span_->start_unix_nano = otlp::now_unix_nano();
    scope_ = otlp::context_scope(context_);
}

// The qualified call ends a span that was not ended explicitly, without relying on virtual
// dispatch during destruction.
span_holder_impl::~span_holder_impl()
{
    span_holder_impl::end();
    tracer_.reset();
}

// Stops being the current context but does not finish the span, whose record stays here until
// end().
void span_holder_impl::leave_scope() noexcept
{
    scope_.end();
}

void span_holder_impl::end()
{
    scope_.end();
    // Taking the record out makes a second end() do nothing, so a span is pushed once.
    if (auto span = std::exchange(span_, nullptr)) {
        span->end_unix_nano = otlp::now_unix_nano();
        tracer_->push(std::move(*span));
    }
}

} // namespace impl

} // namespace telemetry
