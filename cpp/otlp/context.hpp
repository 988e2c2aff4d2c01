#pragma once

#include <memory>

#include "otlp/ids.hpp"

// The trace context of the calling thread: the span that new spans and log
// records take as their parent. Each thread keeps its own stack of active
// contexts; a scope pushes one and ending it makes the one below current
// again.
namespace otlp {

struct span_context {
    otlp::trace_id trace;
    otlp::span_id span;

    // A context without a span is "none": spans started under it begin a
    // new trace.
    bool valid() const noexcept { return span.valid(); }
    friend bool operator==(const span_context&, const span_context&) = default;
};

// The innermost context of the calling thread that has not ended; "none"
// when there is none.
span_context current_context() noexcept;

namespace detail {
struct scope_node;
}

// Makes a context current on the calling thread until ended (explicitly or
// by destruction). Scopes may end in any order and on any thread: an ended
// scope is skipped by its own thread's `current_context`, so a span handed to
// another thread and ended there never leaves its context current on the
// thread that started it.
class context_scope {
public:
    context_scope() noexcept = default;
    explicit context_scope(const span_context& context);
    context_scope(context_scope&&) noexcept = default;
    context_scope& operator=(context_scope&& other) noexcept;
    context_scope(const context_scope&) = delete;
    context_scope& operator=(const context_scope&) = delete;
    ~context_scope();

    // Later calls do nothing.
    void end() noexcept;

private:
    std::shared_ptr<detail::scope_node> node_;
};

} // namespace otlp
