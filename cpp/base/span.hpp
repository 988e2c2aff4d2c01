#pragma once

#include <cstdint>
#include <string>

namespace base {

// Logs "<text>... START" when created and "<text>... DONE in <n>ms" when
// ended (explicitly or on destruction), at debug level under `logger_name`;
// a span marked failed, or destroyed by an exception leaving its scope,
// ends with "<text>... FAILED in <n>ms" instead.
// Telemetry's span derives from it.
class logging_span_holder {
public:
    logging_span_holder(std::string logger_name, std::string text);
    logging_span_holder(const logging_span_holder&) = delete;
    logging_span_holder& operator=(const logging_span_holder&) = delete;
    virtual ~logging_span_holder();

    // Logs the finish line once; later calls do nothing.
    virtual void end();
    // Ends the span as failed: the finish line says so. Nothing once ended.
    void fail();

    const std::string& logger_name() const noexcept { return logger_name_; }
    const std::string& text() const noexcept { return text_; }

protected:
    // Wall-clock start, in nanoseconds since the epoch.
    std::int64_t start_time_ns() const noexcept { return start_ns_; }

private:
    std::string logger_name_;
    std::string text_;
    std::int64_t start_ns_;
    // Exceptions in flight when the span began: more at its destruction
    // means an exception is leaving the span's scope.
    int exceptions_at_start_;
    bool ended_ = false;
    bool failed_ = false;
};

namespace impl {
// The finish line's elapsed time: whole milliseconds followed by "ms".
std::string format_elapsed(std::int64_t elapsed_ns);
} // namespace impl

} // namespace base
