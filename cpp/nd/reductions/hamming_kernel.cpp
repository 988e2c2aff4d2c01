/*
 * Counts the differing bits between one query and each of a row of equally sized codes packed end
 * to end. One inlined body is compiled twice, with and without the popcnt instruction, and a
 * function pointer picked on first use selects between them. The vector overload sizes the result
 * and then runs the same path as the raw-pointer one.
 */
#include <cstring>

#include "base/cpu_features.hpp"
#include "nd/reductions/vector_kernels.hpp"

namespace nd::impl {

namespace {

using distances_fn = void (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                              std::uint16_t*) noexcept;

std::uint64_t load_word(const std::uint8_t* p) noexcept
{
    // Copied rather than dereferenced, since codes of arbitrary size start at arbitrary
    // alignments.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Inlined into both entry points below, so that the count builtin becomes the
// processor's instruction where the caller is compiled for it.
[[gnu::always_inline]] inline void distances_body(const std::uint8_t* query, std::size_t code_size,
                                                  const std::uint8_t* codes, std::size_t count,
                                                  std::uint16_t* out) noexcept
{
    const std::size_t words = code_size / 8;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint8_t* code = codes + c * code_size;
        // Sixteen bits hold 8191 bytes of differences (65528 bits); 8192 fully differing bytes
        // would wrap to 0, so callers must bound code_size.
        std::uint16_t bits = 0;
        for (std::size_t w = 0; w < words; ++w) {
            bits = static_cast<std::uint16_t>(bits +
                                              __builtin_popcountll(load_word(query + w * 8) ^ load_word(code + w * 8)));
        }
        // Bytes left after the whole words: a code of 11 bytes is one word plus bytes 8 to 10.
        for (std::size_t i = words * 8; i < code_size; ++i) {
            bits = static_cast<std::uint16_t>(bits + __builtin_popcount(unsigned{query[i]} ^ unsigned{code[i]}));
        }
        out[c] = bits;
    }
}

[[gnu::target("popcnt")]] void distances_popcnt(const std::uint8_t* query, std::size_t code_size,
                                                const std::uint8_t* codes, std::size_t count,
                                                std::uint16_t* out) noexcept
{
    distances_body(query, code_size, codes, count, out);
}

void distances_portable(const std::uint8_t* query, std::size_t code_size, const std::uint8_t* codes, std::size_t count,
                        std::uint16_t* out) noexcept
{
    distances_body(query, code_size, codes, count, out);
}

distances_fn chosen_distances() noexcept
{
    // The popcnt build may run only where the processor reports the instruction; elsewhere it
    // could stop on an illegal instruction.
    static const distances_fn chosen = base::cpu_features().popcnt ? distances_popcnt : distances_portable;
    return chosen;
}

} // namespace

void hamming_distances_into(const std::uint8_t* query, std::size_t code_size, const std::uint8_t* codes,
                            std::size_t count, std::uint16_t* out) noexcept
{
    chosen_distances()(query, code_size, codes, count, out);
}

icm::vector<std::uint16_t> hamming_distances(const std::uint8_t* query, std::size_t code_size,
                                             const std::uint8_t* codes, std::size_t byte_count)
{
    icm::vector<std::uint16_t> result;
    // Also keeps the division below from dividing by zero.
    if (code_size == 0 || byte_count < code_size) {
        return result;
    }
    // Rounds down, so a trailing partial code is ignored: 20 bytes of 8-byte codes give 2
    // distances.
    const std::size_t count = byte_count / code_size;
    // The elements are left uninitialized here because the kernel writes each of the count
    // entries.
    result.resize(count, boost::container::default_init);
    hamming_distances_into(query, code_size, codes, count, result.data());
    return result;
}

} // namespace nd::impl
