/*
 * Makes and formats the trace and span identifiers and reads the wall clock. Both identifier sizes
 * share the same templates, and the all-zero value is kept free to mean "none": `valid` tests for
 * it and generation never returns it.
 */
#include "otlp/ids.hpp"

#include <algorithm>
#include <chrono>

#include "base/random.hpp"

namespace otlp {

namespace {

template <std::size_t N>
bool any_set(const std::array<std::uint8_t, N>& bytes) noexcept
{
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * N, '0');
    for (std::size_t i = 0; i < N; ++i) {
        // The high four bits come first, so byte 0x3f becomes "3f" and N bytes give 2N digits.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& bytes)
{
    auto& engine = base::random_engine();
    // An all-zero draw would read as "none", so the whole array is drawn again until some byte is
    // set.
    do {
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(base::uniform_int(engine, 0, 255));
        }
    } while (!any_set(bytes));
}

} // namespace

bool trace_id::valid() const noexcept
{
    return any_set(bytes);
}
std::string trace_id::hex() const
{
    return to_hex(bytes);
}
bool span_id::valid() const noexcept
{
    return any_set(bytes);
}
std::string span_id::hex() const
{
    return to_hex(bytes);
}

trace_id new_trace_id()
{
    trace_id id;
    fill_random(id.bytes);
    return id;
}

span_id new_span_id()
{
    span_id id;
    fill_random(id.bytes);
    return id;
}

std::uint64_t now_unix_nano() noexcept
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace otlp
