#pragma once

#include <cstddef>
#include <cstdint>

namespace morvenic_core {

// The least and most of a run of key orders (`fixed_text_key::order`).
struct order_bounds {
    std::uint64_t least = ~std::uint64_t{0};
    std::uint64_t most = 0;
};

// The keys that `fixed_text_key` makes of `count` floating values (their
// "%f" text as sign and millionths), the low 32 bits of each key's order at
// `low_orders`, and the orders' bounds joined into `bounds`. Four values at
// a time with AVX2 where the processor has it (chosen once per process),
// the few that lie near a half millionth or at 2^20 and more (for floats:
// at exactly a half millionth or at 2^32 and more) taking the exact path one
// by one. False, with the outputs partly written, at a NaN or
// a value of 2^43 or more in magnitude, which no such key stands for.
bool fixed_text_keys(const float* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
                     order_bounds& bounds) noexcept;
bool fixed_text_keys(const double* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
                     order_bounds& bounds) noexcept;

} // namespace morvenic_core
