#pragma once

#include <array>
#include <cstdint>
#include <string>

// Trace and span identifiers as OTLP carries them: 16 and 8 random bytes,
// written as lower-case hexadecimal in the JSON encoding. All zero means
// "none".
namespace otlp {

struct trace_id {
    std::array<std::uint8_t, 16> bytes{};

    bool valid() const noexcept;
    std::string hex() const;
    friend bool operator==(const trace_id&, const trace_id&) = default;
};

struct span_id {
    std::array<std::uint8_t, 8> bytes{};

    bool valid() const noexcept;
    std::string hex() const;
    friend bool operator==(const span_id&, const span_id&) = default;
};

// Fresh random identifiers, never all zero; from the calling thread's engine.
trace_id new_trace_id();
span_id new_span_id();

// Nanoseconds since the epoch on the system clock.
std::uint64_t now_unix_nano() noexcept;

} // namespace otlp
