#pragma once

#include <memory>

#include <absl/functional/any_invocable.h>

namespace base {

// Ends an activated trace scope when destroyed: calls its function with its
// opaque value, restoring the context that was active before. A default
// token has nothing to undo.
class trace_scope_token {
public:
    using end_function = void (*)(void* value) noexcept;

    trace_scope_token() noexcept = default;
    trace_scope_token(void* value, end_function end) noexcept : value_(value), end_(end) {}
    trace_scope_token(trace_scope_token&& other) noexcept;
    trace_scope_token& operator=(trace_scope_token&& other) noexcept;
    trace_scope_token(const trace_scope_token&) = delete;
    trace_scope_token& operator=(const trace_scope_token&) = delete;
    ~trace_scope_token();

    explicit operator bool() const noexcept { return end_ != nullptr; }

    // Ends the scope now; later calls and the destructor do nothing.
    void reset() noexcept;

private:
    void* value_ = nullptr;
    end_function end_ = nullptr;
};

// The telemetry layer's current trace, captured where work is queued and made
// current again while that work runs on another thread.
class trace_context_snapshot {
public:
    virtual ~trace_context_snapshot();
    virtual trace_scope_token activate() = 0;
};

using trace_context_ptr = std::shared_ptr<trace_context_snapshot>;

// Returns the snapshot of the current trace; telemetry installs it.
using trace_context_provider = absl::AnyInvocable<trace_context_ptr() const>;

// The current trace context, or null when no provider is installed (the
// common case, answered without taking a lock).
trace_context_ptr capture_trace_context();

// Activates `snapshot` when it is not null.
trace_scope_token activate_trace_context(const trace_context_ptr& snapshot);

// Activates the snapshot of "no trace" installed with the provider, so that
// work queued until the token ends belongs to no trace; does nothing when no
// provider (or none of "no trace") is installed.
trace_scope_token activate_no_trace_context();

// Installs the provider, with the snapshot of "no trace" (null for none),
// and then marks it installed.
void install_trace_context_provider(trace_context_provider provider, trace_context_ptr no_trace = nullptr);

// Marks the provider removed and then empties its slot. A capture running
// concurrently keeps the provider alive until its call returns.
void remove_trace_context_provider();

} // namespace base
