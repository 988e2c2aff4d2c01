#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "icm/vector.hpp"

namespace morvenic::impl {

// The word tokens of a UTF-8 text, in order, repeats kept, each lower-cased
// by the root locale's rules (the same under every process locale):
// the segments of the root locale's word breaks that hold a letter or a
// digit, with words joined by single "-" kept as one token. Malformed bytes
// read as U+FFFD and never make a token. An empty text, a text without
// words, or a failure to start the word breaker gives no tokens. Keeps no
// state; any thread may call it. A text past 2^31 - 1 bytes throws
// morvenic::exception.
icm::vector<std::string> tokenize(std::string_view text);

namespace tokenize_detail {

// What a byte is to the split in place, as bits of one table entry, so that
// each byte costs one load: an ASCII letter or digit (word), an ASCII
// capital, a byte the word breaks always part from the words around it
// (plain: letters and digits too, spaces, tab, line ends and the ASCII
// punctuation that no word break rule joins to a word: every printable
// byte but the underscore, the at sign and the marks below), and a mark
// that joins only the letters or digits on both its sides into one word
// (mid: comma, full stop, colon, semicolon, apostrophe), which parts words
// like a plain byte anywhere else.
inline constexpr unsigned char word_byte = 1;
inline constexpr unsigned char capital_byte = 2;
inline constexpr unsigned char plain_byte = 4;
inline constexpr unsigned char mid_byte = 8;

inline constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool capital = c >= 'A' && c <= 'Z';
        const bool word = capital || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool mid = c == ',' || c == '.' || c == ':' || c == ';' || c == '\'';
        unsigned char bits = 0;
        if (word) {
            bits |= word_byte;
        }
        if (capital) {
            bits |= capital_byte;
        }
        if (mid) {
            bits |= mid_byte;
        } else if ((c >= 0x20 && c < 0x7F && c != '_' && c != '@') || c == '\t' || c == '\n' || c == '\r') {
            bits |= plain_byte;
        }
        classes[static_cast<std::size_t>(c)] = bits;
    }
    return classes;
}();

inline unsigned char class_of(char c) noexcept
{
    return byte_classes[static_cast<unsigned char>(c)];
}

#if defined(__SSE2__)
// Per byte of the sixteen, whether it is an ASCII letter or digit.
inline __m128i word_bytes_of(__m128i bytes) noexcept
{
    // An unsigned v is at most m exactly when min(v, m) is v.
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i digit = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    return _mm_or_si128(is_letter, is_digit);
}

// Per byte, whether it is an ASCII capital.
inline __m128i capital_bytes_of(__m128i bytes) noexcept
{
    const __m128i capital = _mm_sub_epi8(bytes, _mm_set1_epi8('A'));
    return _mm_cmpeq_epi8(_mm_min_epu8(capital, _mm_set1_epi8(25)), capital);
}

inline __m128i load16(const char* p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Per byte, whether it is neither plain nor mid: not ASCII, a control
// byte but tab and line ends, the underscore or the at sign (which the word
// breaks join to the words on either side).
inline __m128i unplain_bytes_of(__m128i bytes) noexcept
{
    // Signed: every byte from 0x80 up is below 0x20 too.
    const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i line = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
    const __m128i joining =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('@')));
    return _mm_or_si128(_mm_andnot_si128(line, low), _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)), joining));
}

// Per byte, whether it is a mid mark.
inline __m128i mid_bytes_of(__m128i bytes) noexcept
{
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(';'))),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\''))));
}
#endif

inline bool is_word(char c) noexcept
{
    return (class_of(c) & word_byte) != 0;
}

// Whether the word breaks of a text fall exactly around its runs of ASCII
// letters and digits and around every other byte: every byte is plain, or
// a mid mark that has no letter or digit on one of its sides. Sixteen bytes
// at a time where the machine allows, the rest through the table.
inline bool is_plain_text(std::string_view text) noexcept
{
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Whether the byte before the block is a letter or digit.
    unsigned word_before = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i block = load16(bytes + i);
        if (_mm_movemask_epi8(unplain_bytes_of(block)) != 0) {
            return false;
        }
        const auto mid = static_cast<unsigned>(_mm_movemask_epi8(mid_bytes_of(block)));
        const auto word = static_cast<unsigned>(_mm_movemask_epi8(word_bytes_of(block)));
        if (mid != 0) {
            const unsigned word_after = i + 16 < size && is_word(bytes[i + 16]) ? 1u : 0u;
            const unsigned before = ((word << 1) | word_before) & 0xFFFFu;
            const unsigned after = (word >> 1) | (word_after << 15);
            if ((mid & before & after) != 0) {
                return false;
            }
        }
        word_before = word >> 15;
    }
#endif
    for (; i < size; ++i) {
        const unsigned char c = class_of(bytes[i]);
        if ((c & plain_byte) != 0) {
            continue;
        }
        if ((c & mid_byte) == 0 || (i > 0 && i + 1 < size && is_word(bytes[i - 1]) && is_word(bytes[i + 1]))) {
            return false;
        }
    }
    return true;
}

// The end of the run of letters and digits that starts at `i`, and whether
// it holds a capital; sixteen bytes at a time where they are there.
inline std::size_t word_run_end(const char* bytes, std::size_t size, std::size_t i, unsigned char& seen) noexcept
{
#if defined(__SSE2__)
    while (i + 16 <= size) {
        const __m128i chunk = load16(bytes + i);
        const auto word = static_cast<unsigned>(_mm_movemask_epi8(word_bytes_of(chunk)));
        const auto capital = static_cast<unsigned>(_mm_movemask_epi8(capital_bytes_of(chunk)));
        // The run's bytes in this chunk: those below its first non-word byte.
        const unsigned stop = ~word & 0xFFFFu;
        const unsigned in_run = stop == 0 ? 0xFFFFu : (stop & (0u - stop)) - 1u;
        if ((capital & in_run) != 0) {
            seen |= capital_byte;
        }
        if (stop != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(stop));
        }
        i += 16;
    }
#endif
    for (; i < size; ++i) {
        const unsigned char c = class_of(bytes[i]);
        if ((c & word_byte) == 0) {
            break;
        }
        seen |= c;
    }
    return i;
}

} // namespace tokenize_detail

// Calls emit(std::string_view) with each token of tokenize(text), in order.
// A text that is_plain_text accepts is split in place: its words are the
// runs of letters and digits, joined across single hyphens that sit
// between two of them, and a token is a view of the text or, when it holds
// capitals, of `scratch` lower-cased. A view lasts until the next call of
// emit. Any other text goes through tokenize (and one past 2^31 - 1 bytes
// throws as there).
template <typename Emit>
void for_each_token(std::string_view text, std::string& scratch, Emit&& emit)
{
    using tokenize_detail::capital_byte;
    using tokenize_detail::class_of;
    using tokenize_detail::word_byte;
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !tokenize_detail::is_plain_text(text)) {
        for (const auto& token : tokenize(text)) {
            emit(std::string_view(token));
        }
        return;
    }
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (;;) {
        while (i < size && (class_of(bytes[i]) & word_byte) == 0) {
            ++i;
        }
        if (i == size) {
            return;
        }
        const std::size_t start = i;
        unsigned char seen = 0;
        for (;;) {
            i = tokenize_detail::word_run_end(bytes, size, i, seen);
            if (i + 1 < size && bytes[i] == '-' && (class_of(bytes[i + 1]) & word_byte) != 0) {
                ++i;
                continue;
            }
            break;
        }
        const std::string_view token(bytes + start, i - start);
        if ((seen & capital_byte) == 0) {
            emit(token);
            continue;
        }
        scratch.assign(token);
        for (char& c : scratch) {
            if ((class_of(c) & capital_byte) != 0) {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        emit(std::string_view(scratch));
    }
}

} // namespace morvenic::impl
