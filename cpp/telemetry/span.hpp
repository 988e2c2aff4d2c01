#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/span.hpp"
#include "otlp/context.hpp"
#include "otlp/records.hpp"
#include "telemetry/pipelines.hpp"

namespace telemetry {

// A trace span that is also a log span. Used by the thread that made it.
class span_holder : public base::logging_span_holder {
public:
    using base::logging_span_holder::logging_span_holder;
    // Ends the trace span; the log span's "DONE" line follows when the
    // holder is destroyed. Later calls do nothing.
    void end() override = 0;
    // Stops being the calling thread's active span while the span goes on:
    // for a span whose end is handed to work that runs later or elsewhere.
    // Call it on the thread that started the span, before that thread goes
    // on with other work, so that nothing it starts next takes this span as
    // its parent. Later calls, and `end`, do nothing more to the scope.
    virtual void leave_scope() noexcept = 0;
};

// `leave_scope` of `span` when it is a trace span; nothing otherwise.
void leave_scope(base::logging_span_holder* span) noexcept;

// A trace span named `name` with the attributes as string attributes
// (secrets redacted), the active span of the calling thread until ended; its
// parent is the span active there when it starts. As a log span it logs
// "{name}... START" and, when released, "{name}... DONE in {elapsed}" under
// the `morvenic` logger. Null while telemetry is not running: nothing is
// traced or logged then.
std::unique_ptr<base::logging_span_holder> start_span(const std::string& name,
                                                      const std::map<std::string, std::string>& attributes);

namespace impl {

class span_holder_impl final : public span_holder {
public:
    span_holder_impl(std::shared_ptr<span_processor> tracer, const std::string& name,
                     const std::map<std::string, std::string>& attributes);
    ~span_holder_impl() override;

    void end() override;
    void leave_scope() noexcept override;

    // The span's identity while it runs.
    const otlp::span_context& context() const noexcept { return context_; }

private:
    std::shared_ptr<span_processor> tracer_;
    // Moved into the pipeline when the span ends.
    std::unique_ptr<otlp::span_record> span_;
    otlp::context_scope scope_;
    otlp::span_context context_;
};

} // namespace impl

} // namespace telemetry
