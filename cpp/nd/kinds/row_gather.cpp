#include "nd/kinds/row_gather.hpp"

#include <cstddef>
#include <cstring>

namespace nd {

namespace {

// One element type of the row's width: the loop is a plain indexed load and
// store the compiler keeps in registers.
template <std::size_t Width>
struct alignas(1) row_of {
    unsigned char bytes[Width];
};

template <typename T>
void gather_typed(const std::uint8_t* source, std::span<const long> rows, long base, std::uint8_t* destination) noexcept
{
    const std::size_t n = rows.size();
    const long* r = rows.data();
    for (std::size_t i = 0; i < n; ++i) {
        // memcpy of a fixed small size compiles to one move and states no
        // alignment the memory may not have.
        std::memcpy(destination + i * sizeof(T), source + static_cast<std::size_t>(r[i] - base) * sizeof(T), sizeof(T));
    }
}

} // namespace

void gather_rows(const std::uint8_t* source, std::uint64_t row_bytes, std::span<const long> rows, long base,
                 std::uint8_t* destination) noexcept
{
    switch (row_bytes) {
    case 1: gather_typed<std::uint8_t>(source, rows, base, destination); return;
    case 2: gather_typed<std::uint16_t>(source, rows, base, destination); return;
    case 4: gather_typed<std::uint32_t>(source, rows, base, destination); return;
    case 8: gather_typed<std::uint64_t>(source, rows, base, destination); return;
    case 16: gather_typed<row_of<16>>(source, rows, base, destination); return;
    default: break;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::memcpy(destination + i * row_bytes, source + static_cast<std::uint64_t>(rows[i] - base) * row_bytes,
                    row_bytes);
    }
}

std::pair<long, long> row_bounds(std::span<const long> rows) noexcept
{
    long lo = rows.front();
    long hi = rows.front();
    for (const long r : rows) {
        lo = r < lo ? r : lo;
        hi = r > hi ? r : hi;
    }
    return {lo, hi};
}

} // namespace nd
