#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/zeroed_buffer.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

// Byte b with its bits in the opposite order.
constexpr std::array<std::uint8_t, 256> reversed_bits = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned k = 0; k < 8; ++k) {
            r |= ((b >> k) & 1u) << (7 - k);
        }
        table[b] = static_cast<std::uint8_t>(r);
    }
    return table;
}();

// The sign bits of eight floats: bit k is set when element k's sign bit is.
unsigned sign_bits(const float* p) noexcept
{
#if defined(__SSE2__)
    const int low = _mm_movemask_ps(_mm_loadu_ps(p));
    const int high = _mm_movemask_ps(_mm_loadu_ps(p + 4));
    return static_cast<unsigned>(low | (high << 4));
#else
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; ++k) {
        std::uint32_t pattern;
        std::memcpy(&pattern, p + k, sizeof pattern);
        bits |= (pattern >> 31) << k;
    }
    return bits;
#endif
}

} // namespace

array binary_quantize(array a)
{
    if (a.is_null()) {
        throw invalid_operation("Null array");
    }
    const array values = eval(cast(std::move(a), dtype::float32));
    const auto floats = values.typed_data<float>();
    if (floats.size() % 8 != 0) {
        throw invalid_operation("Quantization requires arrays of size divisible by 8");
    }

    auto bytes = base::make_zeroed_buffer(floats.size() / 8);
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        // Element 8j + k sets bit 7 - k when its sign bit is clear.
        const unsigned clear = ~sign_bits(floats.data() + 8 * j) & 0xffu;
        bytes[j] = reversed_bits[clear];
    }
    return impl::make_vector_array(std::move(bytes));
}

} // namespace nd
