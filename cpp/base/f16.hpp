#pragma once

#include <bit>
#include <compare>
#include <cstdint>

namespace base {

// IEEE 754 binary16: 1 sign bit, 5 exponent bits (bias 15), 10 fraction bits.
struct half_selector {};
// The upper half of an IEEE 754 binary32: 1 sign bit, 8 exponent bits, 7 fraction bits.
struct bfloat16_selector {};

namespace impl {

// Exact for every input; a NaN keeps its payload.
inline float half_bits_to_float(std::uint16_t h) noexcept
{
    const std::uint32_t magnitude = static_cast<std::uint32_t>(h & 0x7FFFu) << 13;
    const std::uint32_t exponent = h & 0x7C00u;
    std::uint32_t bits;
    if (exponent == 0x7C00u) {
        bits = magnitude + 0x70000000u;
    } else if (exponent != 0) {
        bits = magnitude + 0x38000000u;
    } else {
        // 2^-14 * (1 + f / 2^10) - 2^-14 == f * 2^-24, computed exactly.
        const float shifted = std::bit_cast<float>(magnitude + 0x38800000u) - 0x1p-14f;
        bits = std::bit_cast<std::uint32_t>(shifted);
    }
    bits |= static_cast<std::uint32_t>(h & 0x8000u) << 16;
    return std::bit_cast<float>(bits);
}

// Round to nearest, ties to even. Every NaN becomes the quiet NaN 0x7E00 (with its sign).
inline std::uint16_t float_to_half_bits(float value) noexcept
{
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::uint32_t b = f & 0x7FFFFFFFu;
    std::uint32_t result;
    if (b > 0x477FFFFFu) {
        result = b > 0x7F800000u ? 0x7E00u : 0x7C00u;
    } else if (b > 0x387FFFFFu) {
        result = (b + 0xFFFu + ((b >> 13) & 1u) - 0x38000000u) >> 13;
    } else {
        // Below the normal range the hardware's rounding at the step 2^-24 of
        // numbers in [0.5, 1) does the work.
        const float sum = std::bit_cast<float>(b) + 0.5f;
        result = std::bit_cast<std::uint32_t>(sum) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(result | sign);
}

inline float bfloat16_bits_to_float(std::uint16_t h) noexcept
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
}

// Round to nearest, ties to even; overflow rounds to infinity; a NaN becomes
// 0x7FC0 (0xFFC0 with the sign bit set).
inline std::uint16_t float_to_bfloat16_bits(float value) noexcept
{
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    if ((f & 0x7FFFFFFFu) > 0x7F800000u) {
        return static_cast<std::uint16_t>((f >> 16 & 0x8000u) | 0x7FC0u);
    }
    return static_cast<std::uint16_t>((f + 0x7FFFu + ((f >> 16) & 1u)) >> 16);
}

template <typename Selector>
struct f16_codec;

template <>
struct f16_codec<half_selector> {
    static float to_float(std::uint16_t h) noexcept { return half_bits_to_float(h); }
    static std::uint16_t from_float(float v) noexcept { return float_to_half_bits(v); }
};

template <>
struct f16_codec<bfloat16_selector> {
    static float to_float(std::uint16_t h) noexcept { return bfloat16_bits_to_float(h); }
    static std::uint16_t from_float(float v) noexcept { return float_to_bfloat16_bits(v); }
};

} // namespace impl

// A 16-bit float element. It holds only its bit pattern; arithmetic is done
// in float: convert each operand, compute, convert the result back.
template <typename Selector>
class f16 {
public:
    using selector_type = Selector;

    constexpr f16() noexcept = default;
    explicit f16(float value) noexcept : bits_(impl::f16_codec<Selector>::from_float(value)) {}

    static f16 from_float(float value) noexcept { return f16(value); }
    static constexpr f16 from_bits(std::uint16_t bits) noexcept
    {
        f16 result;
        result.bits_ = bits;
        return result;
    }

    float to_float() const noexcept { return impl::f16_codec<Selector>::to_float(bits_); }
    explicit operator float() const noexcept { return to_float(); }

    constexpr std::uint16_t bits() const noexcept { return bits_; }

    // Compares the float values: unordered when either is NaN, +0 == -0.
    friend std::partial_ordering operator<=>(f16 a, f16 b) noexcept { return a.to_float() <=> b.to_float(); }
    friend bool operator==(f16 a, f16 b) noexcept { return a.to_float() == b.to_float(); }

private:
    std::uint16_t bits_ = 0;
};

using half = f16<half_selector>;
using bfloat16 = f16<bfloat16_selector>;

static_assert(sizeof(half) == 2 && sizeof(bfloat16) == 2);

} // namespace base
