#include "morvenic_core/fixed_text_keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "morvenic_core/value_counter.hpp"

namespace morvenic_core {

namespace {

// Values of this magnitude and more print apart from every other value and
// have no such key; nor has NaN.
constexpr double largest_fixed_text = 8796093022208.0; // 2^43
constexpr std::uint64_t sign = std::uint64_t{1} << 63;

template <typename T>
bool one_key(T value, std::uint64_t& key, std::uint64_t& order) noexcept
{
    const auto d = static_cast<double>(value);
    if (!(std::fabs(d) < largest_fixed_text)) {
        return false;
    }
    key = fixed_text_key{}(std::bit_cast<std::uint64_t>(d));
    order = fixed_text_key::order(key);
    return true;
}

template <typename T>
bool keys_one_by_one(const T* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
                     order_bounds& bounds) noexcept
{
    auto least = bounds.least;
    auto most = bounds.most;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t order = 0;
        if (!one_key(values[k], keys[k], order)) {
            return false;
        }
        low_orders[k] = static_cast<std::uint32_t>(order);
        least = std::min(least, order);
        most = std::max(most, order);
    }
    bounds.least = least;
    bounds.most = most;
    return true;
}

[[gnu::target("avx2")]] inline __m256d four_doubles(const float* values) noexcept
{
    return _mm256_cvtps_pd(_mm_loadu_ps(values));
}

[[gnu::target("avx2")]] inline __m256d four_doubles(const double* values) noexcept
{
    return _mm256_loadu_pd(values);
}

// Where the four-lane path of `T` holds: the magnitude it takes below, and
// how close to a half the fraction of its product with a million may lie.
// A double's product lies within 2^-13 of the exact one below 2^20: a
// fraction clear of a half by 2^-10 rounds the way the exact one does. A
// float's significand of 24 bits times a million (2^6 times 15625, under
// 2^14) fits the 53 bits of a double: the product is exact, and only a
// fraction of exactly a half, which the text rounds to even, takes the exact
// path; below 2^32 the product stays under 2^52, where its whole part is
// cut exactly.
template <typename T>
struct four_lane_bounds;

template <>
struct four_lane_bounds<double> {
    static constexpr double fast_below = 1048576.0; // 2^20
    static constexpr double margin = 1.0 / 1024;
};

template <>
struct four_lane_bounds<float> {
    static constexpr double fast_below = 4294967296.0; // 2^32
    static constexpr double margin = 0.0;
};

// The fast path of `fixed_text_key` on four lanes: the magnitude times a
// million, cut to its whole part, plus one where the fraction passes a half.
// A lane below `four_lane_bounds<T>::fast_below` whose fraction lies more
// than its margin from a half gets the key the exact path gives; the others
// are taken one by one.
//
// Orders are compared as signed integers after flipping their top bit:
// that is the key's millionths for a positive key and their complement for
// a negative one, and keeps the low 32 bits of the order.
template <typename T>
[[gnu::target("avx2")]] bool keys_four_at_a_time(const T* values, std::size_t count, std::uint64_t* keys,
                                                 std::uint32_t* low_orders, order_bounds& bounds) noexcept
{
    const __m256d sign_bit = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(sign)));
    const __m256d fast_below = _mm256_set1_pd(four_lane_bounds<T>::fast_below);
    const __m256d million = _mm256_set1_pd(1e6);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d margin = _mm256_set1_pd(four_lane_bounds<T>::margin);
    const __m256d one = _mm256_set1_pd(1.0);
    // Whole numbers below 2^52 added to 2^52 are its bits plus themselves.
    const __m256d shifter = _mm256_set1_pd(4503599627370496.0);
    const __m256i none_below = _mm256_set1_epi64x(std::numeric_limits<long long>::max());
    const __m256i none_above = _mm256_set1_epi64x(std::numeric_limits<long long>::min());
    // Lanes 0, 2, 4, 6: the low halves of the four 64-bit lanes.
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    __m256i least = none_below;
    __m256i most = none_above;
    auto one_least = bounds.least;
    auto one_most = bounds.most;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d v = four_doubles(values + k);
        const __m256d magnitude = _mm256_andnot_pd(sign_bit, v);
        const __m256d scaled = _mm256_mul_pd(magnitude, million);
        const __m256d whole = _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d fraction = _mm256_sub_pd(scaled, whole);
        const __m256d off_half = _mm256_andnot_pd(sign_bit, _mm256_sub_pd(fraction, half));
        const __m256d fast = _mm256_and_pd(_mm256_cmp_pd(magnitude, fast_below, _CMP_LT_OQ),
                                           _mm256_cmp_pd(off_half, margin, _CMP_GT_OQ));
        const __m256d up = _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GT_OQ), one);
        const __m256d rounded = _mm256_add_pd(_mm256_add_pd(whole, up), shifter);
        const __m256i millionths = _mm256_sub_epi64(_mm256_castpd_si256(rounded), _mm256_castpd_si256(shifter));
        const __m256i bits = _mm256_castpd_si256(v);
        const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
        const __m256i key = _mm256_or_si256(millionths, _mm256_and_si256(bits, _mm256_castpd_si256(sign_bit)));
        const __m256i flipped = _mm256_xor_si256(millionths, negative);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + k), key);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low_orders + k),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(flipped, low_halves)));
        const __m256i kept = _mm256_castpd_si256(fast);
        const __m256i below = _mm256_blendv_epi8(none_below, flipped, kept);
        const __m256i above = _mm256_blendv_epi8(none_above, flipped, kept);
        least = _mm256_blendv_epi8(least, below, _mm256_cmpgt_epi64(least, below));
        most = _mm256_blendv_epi8(most, above, _mm256_cmpgt_epi64(above, most));
        const int fast_lanes = _mm256_movemask_pd(fast);
        if (fast_lanes != 0xF) [[unlikely]] {
            for (int lane = 0; lane < 4; ++lane) {
                if ((fast_lanes & (1 << lane)) != 0) {
                    continue;
                }
                const auto at = k + static_cast<std::size_t>(lane);
                std::uint64_t order = 0;
                if (!one_key(values[at], keys[at], order)) {
                    return false;
                }
                low_orders[at] = static_cast<std::uint32_t>(order);
                one_least = std::min(one_least, order);
                one_most = std::max(one_most, order);
            }
        }
    }
    alignas(32) long long lanes_least[4];
    alignas(32) long long lanes_most[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes_least), least);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes_most), most);
    const auto lowest = *std::min_element(lanes_least, lanes_least + 4);
    const auto highest = *std::max_element(lanes_most, lanes_most + 4);
    // Where every lane took the exact path the vector bounds stayed empty.
    if (lowest <= highest) {
        one_least = std::min(one_least, static_cast<std::uint64_t>(lowest) ^ sign);
        one_most = std::max(one_most, static_cast<std::uint64_t>(highest) ^ sign);
    }
    bounds.least = one_least;
    bounds.most = one_most;
    // The wide registers' upper halves are cleared before the plain code
    // that follows, which would otherwise run slower while they hold data.
    _mm256_zeroupper();
    return keys_one_by_one(values + k, count - k, keys + k, low_orders + k, bounds);
}

bool has_avx2() noexcept
{
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

template <typename T>
bool keys_of(const T* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
             order_bounds& bounds) noexcept
{
    if (has_avx2()) {
        return keys_four_at_a_time(values, count, keys, low_orders, bounds);
    }
    return keys_one_by_one(values, count, keys, low_orders, bounds);
}

} // namespace

bool fixed_text_keys(const float* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
                     order_bounds& bounds) noexcept
{
    return keys_of(values, count, keys, low_orders, bounds);
}

bool fixed_text_keys(const double* values, std::size_t count, std::uint64_t* keys, std::uint32_t* low_orders,
                     order_bounds& bounds) noexcept
{
    return keys_of(values, count, keys, low_orders, bounds);
}

} // namespace morvenic_core
