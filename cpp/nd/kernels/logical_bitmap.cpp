// Packing of nonzero tests into bitmap words.

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/cpu_features.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

namespace {

// One bitmap word covers 64 elements. Each packer reads exactly 64 flag bytes, so a shorter tail
// has to be padded to a full group before it is packed.
constexpr std::size_t group = 64;

using pack_function = flag_packer;

std::uint64_t pack_scalar(const std::uint8_t* flags) noexcept
{
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < group; ++j) {
        // The comparison reduces any nonzero byte to a single bit, and the cast widens it before
        // the shift because j runs up to 63.
        word |= static_cast<std::uint64_t>(flags[j] != 0) << j;
    }
    return word;
}

std::uint64_t pack_sse2(const std::uint8_t* flags) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t word = 0;
    for (std::size_t q = 0; q < group / 16; ++q) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + 16 * q));
        const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        // The compare marks the zero bytes, so the mask is inverted. Inverting also sets the upper
        // 16 bits, which would spill into the next block's bits if they were not masked off. A
        // nonzero byte 17 is bit 1 of block 1 and so lands in bit 17 of the word.
        word |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << (16 * q);
    }
    return word;
}

// Compiled for AVX2 whatever the rest of the build targets, so it may run only after the feature
// test in select_packer.
__attribute__((target("avx2"))) std::uint64_t pack_avx2(const std::uint8_t* flags) noexcept
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + 32));
    const auto low_zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)));
    const auto high_zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, zero)));
    // Each mask fills all 32 bits, so no masking is needed after the inversion, and the unsigned
    // values widen with zeros.
    return static_cast<std::uint64_t>(~low_zeros) | (static_cast<std::uint64_t>(~high_zeros) << 32);
}

pack_function select_packer() noexcept
{
    const auto& features = base::cpu_features();
    if (features.avx2) {
        return pack_avx2;
    }
    if (features.sse2) {
        return pack_sse2;
    }
    return pack_scalar;
}

template <typename T>
bool is_nonzero(T v) noexcept
{
    // Testing the 16-bit floats as float makes both signed zeros count as zero and a NaN as
    // nonzero, as for the wider types.
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        return v.to_float() != 0.0f;
    } else {
        return v != T{0};
    }
}

template <typename T>
void pack_typed(std::span<const std::uint8_t> elements, icm::bit_vector_view view)
{
    const std::size_t count = elements.size() / sizeof(T);
    const std::size_t nbits = view.size();
    std::uint64_t* words = view.words();
    const pack_function pack = select_flag_packer();
    alignas(32) std::uint8_t flags[group];
    for (std::size_t g = 0; g * group < nbits; ++g) {
        const std::size_t first = g * group;
        const std::size_t used = std::min(group, nbits - first);
        // With 70 elements and a view of 100 bits, group 1 has first = 64, used = 36 and present =
        // 6, so only bits 0 to 5 of word 1 can be set.
        const std::size_t present = first < count ? std::min(used, count - first) : 0;
        const std::uint8_t* source = elements.data() + first * sizeof(T);
        if constexpr (sizeof(T) == 1) {
            // A byte is nonzero as the packer tests it: a whole group is
            // packed from the elements in place.
            if (present == group) {
                words[g] = pack(source);
                continue;
            }
        }
        for (std::size_t j = 0; j < present; ++j) {
            T v;
            // Copied out because a byte span need not be aligned for T.
            std::memcpy(&v, source + j * sizeof(T), sizeof(T));
            flags[j] = is_nonzero(v) ? 1 : 0;
        }
        // The buffer is reused, so flags of the previous group would otherwise reappear in the
        // tail.
        std::fill(flags + present, flags + group, std::uint8_t{0});
        words[g] = pack(flags);
    }
}

} // namespace

flag_packer select_flag_packer() noexcept
{
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const flag_packer chosen = select_packer();
    return chosen;
}

void pack_nonzero(nd::dtype d, std::span<const std::uint8_t> elements, icm::bit_vector_view view)
{
    visit_dtype(d, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            throw non_numeric_dtype(dtype_name(d));
        } else if constexpr (std::is_same_v<T, bool>) {
            // Stored bytes other than 0 and 1 are not valid bool values.
            pack_typed<std::uint8_t>(elements, view);
        } else {
            pack_typed<T>(elements, view);
        }
    });
}

} // namespace nd::impl
