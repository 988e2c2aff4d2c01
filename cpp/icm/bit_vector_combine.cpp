/*
 * Combines the words that two bit vectors share, in place, by AND or OR. One set of templates
 * covers both operations at three widths: four words, two words or one word per step, where the
 * wide loops hand their remainder to the single-word loop. The public assign methods either go
 * through a dispatcher that picks a width from the processor and the word count, or call one width
 * directly. All of them work on whole words and leave the sizes of the vectors alone.
 */
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/cpu_features.hpp"
#include "icm/bit_vector.hpp"

namespace icm {
namespace {

using word = bit_vector::word_type;

// Passed as a template argument, so the choice of operation is a compile-time constant inside the
// loops.
enum class combine_op { conjunction, disjunction };

template <combine_op Op>
inline word combine_word(word a, word b) noexcept
{
    return Op == combine_op::conjunction ? a & b : a | b;
}

// Starts at from so that the wide loops can pass the index of the first word they did not handle;
// from equal to n does nothing.
template <combine_op Op>
void combine_words(word* x, const word* y, std::size_t from, std::size_t n) noexcept
{
    for (std::size_t i = from; i < n; ++i) {
        x[i] = combine_word<Op>(x[i], y[i]);
    }
}

#if defined(__x86_64__) || defined(__i386__)

// Two words per step. Unaligned loads: the words of an icm::vector need not
// sit on 16 bytes.
template <combine_op Op>
void combine_128(word* x, const word* y, std::size_t n) noexcept
{
    // Rounds down to an even count: for n = 7 the loop covers words 0 to 5 and word 6 goes to the
    // word loop.
    const std::size_t pairs = n / 2 * 2;
    for (std::size_t i = 0; i < pairs; i += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
        const __m128i r = Op == combine_op::conjunction ? _mm_and_si128(a, b) : _mm_or_si128(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i), r);
    }
    combine_words<Op>(x, y, pairs, n);
}

// Four words per step; compiled for AVX2 alone, so the caller must have
// checked the processor.
template <combine_op Op>
__attribute__((target("avx2"))) void combine_256(word* x, const word* y, std::size_t n) noexcept
{
    // For n = 7 the loop covers words 0 to 3 and the word loop takes 4 to 6, so no load reaches
    // past word n - 1.
    const std::size_t quads = n / 4 * 4;
    for (std::size_t i = 0; i < quads; i += 4) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
        const __m256i r = Op == combine_op::conjunction ? _mm256_and_si256(a, b) : _mm256_or_si256(a, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), r);
    }
    combine_words<Op>(x, y, quads, n);
}

#else

// Keeps the same names on other processors, so the dispatcher and the public methods need no
// conditional code of their own.
template <combine_op Op>
void combine_128(word* x, const word* y, std::size_t n) noexcept
{
    combine_words<Op>(x, y, 0, n);
}

template <combine_op Op>
void combine_256(word* x, const word* y, std::size_t n) noexcept
{
    combine_words<Op>(x, y, 0, n);
}

#endif

// The widest path for n words: 256-bit steps where the processor and the
// operating system allow AVX2 and there are more than three words, 128-bit
// steps (part of the x86-64 baseline) from two words on, else the word loop.
template <combine_op Op>
void combine_dispatched(word* x, const word* y, std::size_t n) noexcept
{
    // Initialised on the first call, once for each operation because every template instance has
    // its own static. Detection is called before the flag is read.
    static const bool avx2 = [] {
        base::detect_cpu_features();
        return base::cpu_features().avx2;
    }();
    // Three words take the 128-bit path even with AVX2: one pair, then one single word.
    if (avx2 && n > 3) {
        combine_256<Op>(x, y, n);
    } else if (n > 1) {
        combine_128<Op>(x, y, n);
    } else {
        combine_words<Op>(x, y, 0, n);
    }
}

// The shorter length bounds both the reads from y and the writes to x.
std::size_t common_words(const bit_vector& x, const bit_vector& y) noexcept
{
    return x.word_count() < y.word_count() ? x.word_count() : y.word_count();
}

} // namespace

// With 5 words in x and 3 in y, words 0 to 2 are combined and words 3 and 4 of x keep their
// values.
void bit_vector::and_assign(bit_vector& x, const bit_vector& y) noexcept
{
    combine_dispatched<combine_op::conjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::or_assign(bit_vector& x, const bit_vector& y) noexcept
{
    combine_dispatched<combine_op::disjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::and_assign_avx2(bit_vector& x, const bit_vector& y) noexcept
{
    combine_256<combine_op::conjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::or_assign_avx2(bit_vector& x, const bit_vector& y) noexcept
{
    combine_256<combine_op::disjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::and_assign_128(bit_vector& x, const bit_vector& y) noexcept
{
    combine_128<combine_op::conjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::or_assign_128(bit_vector& x, const bit_vector& y) noexcept
{
    combine_128<combine_op::disjunction>(x.data(), y.data(), common_words(x, y));
}

void bit_vector::and_assign_words(bit_vector& x, const bit_vector& y) noexcept
{
    combine_words<combine_op::conjunction>(x.data(), y.data(), 0, common_words(x, y));
}

void bit_vector::or_assign_words(bit_vector& x, const bit_vector& y) noexcept
{
    combine_words<combine_op::disjunction>(x.data(), y.data(), 0, common_words(x, y));
}

} // namespace icm
